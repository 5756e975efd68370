"""A boot network reached only through a tagged VLAN: the namespace serves
DHCP and HTTP on VLAN 42 of the VM's link and nothing untagged. From the
shell zuvo creates the VLAN device on its NIC, configures it by DHCP and
boots the test program over it by HTTP.

The kernel here has no VLAN devices, so a trunk port in user space
(harness/vlan_trunk.py) stands between the VM's tap and the servers'
interface, passing only frames tagged 42."""

import os
import re
import sys

from harness import BUILD, CTRL_B, Nic, scenario

TRUNK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness", "vlan_trunk.py")

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")
SERVER = "192.0.2.1"
MAC = "52:54:00:5a:04:01"
TAG = 42
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "


def serve_on_vlan(t):
    """The trunk port, with dnsmasq and nginx on its VLAN 42 side only."""
    vlan = f"vlan{TAG}"
    trunk = t.peer("vlan_trunk", [sys.executable, TRUNK, "tap0", vlan, TAG])
    trunk.wait_log("ready")
    t.sh("ip", "link", "set", vlan, "up")
    t.addr(f"{SERVER}/24", dev=vlan)
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(HELLO_EFI, "rb") as src, open(os.path.join(www, "hello.efi"), "wb") as dst:
        dst.write(src.read())
    conf = (f"port=0\ninterface={vlan}\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            f"dhcp-boot=http://{SERVER}/hello.efi\n"
            "log-facility=-\nlog-dhcp\n")
    d = t.dnsmasq(conf)
    t.nginx(SERVER)
    return trunk, d


@scenario(timeout=500)
def vlan_tagged_boot(t):
    """vcreate on an e1000 driven by zuvo, DHCP and an HTTP boot over net0-42."""
    trunk, dnsmasq = serve_on_vlan(t)
    vm = t.boot(nics=[Nic(model="e1000", mac=MAC)])
    trunk.wait_log("trunk up")
    vm.expect(PROMPT, timeout=180)
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)

    # The echoed word is expanded, so the typed line itself does not match.
    vm.send(f"vcreate --tag {TAG} net0 && echo vlan-${{buildarch}}\r", per_char_delay=0.02)
    i, _ = vm.expect_any(["vlan-x86_64", "Could not create VLAN device"], timeout=60)
    assert i == 0, "vcreate failed"
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send(f"ifstat net0-{TAG}\r")
    vm.expect(re.compile(rf"net0-{TAG}: {MAC} using \S+ on \S+ \(Ethernet\)"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    # Autoboot over the VLAN device: DHCP answers only tagged requests.
    vm.send(f"autoboot net0-{TAG}\r")
    vm.expect(re.compile(rf"Configuring \(net0-{TAG} {MAC}\)\.\.\.[.]* ok"), timeout=120)
    vm.expect(f"http://{SERVER}/hello.efi", timeout=60)
    vm.expect(HELLO, timeout=120)
    with open(os.path.join(t.dir, "nginx.access.log")) as f:
        assert "GET /hello.efi" in f.read(), "the program did not come from nginx"
    log = dnsmasq.log()
    assert f"DHCPACK(vlan{TAG})" in log, "the address did not come over the VLAN"
    t.log("booted over VLAN 42")
