"""The firmware's own network interface: a zuvo built without its NIC
drivers reaches OVMF's virtio-net through the "SNP" firmware-driver record,
registers net0 with the NIC's MAC, configures it by DHCP and answers the
namespace's ARP and ping; at exit the firmware carries on."""

import os
import re
import subprocess

from harness import CTRL_B, ROOT, Nic, ovmf, scenario

MAC = "52:54:00:5a:02:01"
SERVER = "192.0.2.1"


def build_without_nic_drivers():
    d = os.path.join(ROOT, "build", "e2e-snp")
    for cmd in (["cmake", "-S", ROOT, "-B", d, "-G", "Ninja", "-DZUVO_TARGET=efi",
                 "-DZUVO_NO_NIC_DRIVERS=ON",
                 f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/efi-toolchain.cmake"],
                ["ninja", "-C", d]):
        p = subprocess.run(cmd, capture_output=True, text=True)
        assert p.returncode == 0, (p.stdout + p.stderr)[-500:]
    return os.path.join(d, "zuvo.efi")


@scenario(timeout=500)
def snp_firmware_interface(t):
    efi = build_without_nic_drivers()
    t.addr(f"{SERVER}/24")
    conf = ("port=0\ninterface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.120,192.0.2.120,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\nlog-facility=-\n")
    t.dnsmasq(conf)

    vm = t.boot(efi=efi, nics=[Nic(mac=MAC)])
    vm.expect("Press Ctrl-B for the Zuvo command line...", timeout=240)
    vm.send(CTRL_B)
    vm.expect("Zuvo> ", timeout=30)
    vm.send("ifstat\r")
    vm.expect(re.compile(r"net0: " + MAC + r" using SNP on \S+ \(Ethernet\)"), timeout=30)
    vm.expect("Zuvo> ", timeout=30)
    vm.send("dhcp net0\r")
    vm.expect(re.compile(r"Configuring \(net0 " + MAC + r"\)\.\.\.[.]* ok"), timeout=120)
    vm.expect("Zuvo> ", timeout=30)
    # The stack answers while it waits at the prompt (the shell steps the
    # scheduler, which polls the device).
    t.sh("ping", "-c", "3", "-W", "5", "192.0.2.120")
    neigh = t.sh("ip", "neigh", "show", "192.0.2.120")
    assert MAC in neigh.lower(), neigh
    vm.send("exit\r")
    vm.expect_any([ovmf.SETUP_MENU, ovmf.START_FAILED, "Network boot options for"], timeout=120)
