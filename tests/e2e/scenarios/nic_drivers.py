"""zuvo's own NIC drivers under OVMF: the driver binds the emulated NIC,
registers net0 with the NIC's MAC address ("ifstat" names the driver's id,
not the firmware's "SNP") and carries a DHCP exchange with dnsmasq.

The Intel gigabit NICs (e1000, e1000e) and the Realtek 8139 have no option ROM and OVMF has no
driver for them, so zuvo's driver takes the bare PCI function. OVMF drives
virtio-net itself, with its network stack started on the NIC; the "EFI" root
device disconnects those drivers (the network child first) and zuvo's virtio
driver takes the PCI function in their place, legacy and modern alike.
"""

import re

from harness import CTRL_B, Nic, ovmf, scenario

PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "


def native_driver(t, nic, driver, octet):
    mac = f"52:54:00:5a:02:{octet:02x}"
    t.addr("192.0.2.1/24")
    conf = ("port=0\n"
            "interface=br0\nbind-interfaces\n"
            f"dhcp-range=192.0.2.{100 + octet},192.0.2.{100 + octet},1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            "log-facility=-\nlog-dhcp\n")
    t.dnsmasq(conf)

    vm = t.boot(nics=[Nic(mac=mac, **nic)])
    vm.expect("Zuvo initialising devices... ok", timeout=180)
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    assert i == 0, "zuvo returned without offering the Ctrl-B prompt"
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ifstat\r")
    m = vm.expect(re.compile(r"net0: " + mac + r" using (\S+) on (\S+) \(Ethernet\) \[closed\]"),
                  timeout=30)
    assert m.group(1) == driver, f"net0 driven by {m.group(1)}, not {driver}"
    t.log(f"net0 {mac}: driver {m.group(1)} on PCI {m.group(2)}")
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("dhcp net0\r")
    vm.expect(re.compile(r"Configuring \(net0 " + mac + r"\)\.\.\.[.]* ok"), timeout=120)
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send("ifstat net0\r")
    vm.expect(re.compile(r"\[open\]\s*\n\s*\[Link:up, TX:[1-9]\d* TXE:\d+ RX:[1-9]\d* RXE:\d+\]"),
              timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)


@scenario(timeout=400)
def nic_e1000(t):
    native_driver(t, {"model": "e1000"}, "82540em", 1)


@scenario(timeout=400)
def nic_e1000e(t):
    native_driver(t, {"model": "e1000e"}, "82574l", 2)


@scenario(timeout=400)
def nic_virtio_legacy(t):
    native_driver(t, {"model": "virtio-net-pci", "props": {"disable-modern": "on"}},
                  "virtio-net", 3)


@scenario(timeout=400)
def nic_virtio_modern(t):
    native_driver(t, {"model": "virtio-net-pci", "props": {"disable-legacy": "on"}},
                  "virtio-net", 4)


@scenario(timeout=400)
def nic_vmxnet3(t):
    native_driver(t, {"model": "vmxnet3"}, "vmxnet3", 5)


@scenario(timeout=400)
def nic_rtl8139(t):
    native_driver(t, {"model": "rtl8139"}, "rtl8139", 6)
