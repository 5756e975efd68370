"""The SAN commands in the shell: after "dhcp", "sanhook" attaches a disk
image served by nginx over HTTP as drive 0x80 (installed as a firmware Block
I/O device, boot tables described), and "sanunhook" detaches it again."""

import os
import re

from harness import CTRL_B, Nic, ovmf, scenario

MAC = "52:54:00:5a:00:15"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "
SERVER = "192.0.2.1"


def serve(t, disk_size):
    """dnsmasq giving an address; nginx serving a zero-filled disk image."""
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "disk.img"), "wb") as f:
        f.write(bytes(disk_size))
    conf = ("port=0\ninterface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            "log-facility=-\nlog-dhcp\n")
    t.dnsmasq(conf)
    t.nginx(SERVER)


@scenario(timeout=400)
def san_hook_unhook_http(t):
    serve(t, 1024 * 1024)
    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.expect("Zuvo initialising devices... ok", timeout=180)
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    assert i == 0, "zuvo returned without offering the Ctrl-B prompt"
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("dhcp net0\r")
    vm.expect(re.compile(r"Configuring \(net0 " + MAC + r"\)\.\.\.[.]* ok"), timeout=120)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("sanhook --help\r")
    vm.expect("sanhook [-d|--drive <drive>] [-n|--no-describe] <root-path>", timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send(f"sanhook http://{SERVER}/disk.img\r")
    i, m = vm.expect_any([re.compile(r"Registered SAN device 0x80\s*\n"),
                          re.compile(r"Could not \S+ SAN device[^\n]*\n")], timeout=120)
    assert i == 0, f"sanhook failed: {m.group(0).strip()}"
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("sanunhook\r")
    vm.expect(re.compile(r"Unregistered SAN device 0x80\s*\n"), timeout=60)
    vm.expect(SHELL_PROMPT, timeout=30)
    t.log("SAN disk hooked over HTTP and unhooked")
