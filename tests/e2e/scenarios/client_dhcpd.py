"""The DHCPACK a booted program finds on an ISC dhcpd network: dhcpd names
the TFTP server only in option 66 (an address for one NIC, a host name that
DNS resolves for the other; next-server 0) and gives a domain-search list of
14 names (448 bytes, which dhcpd splits over two instances of option 119).
zuvo boots untouched: its menu times out, its autoboot takes the server from
option 66 and fetches the boot file, a script that chains the project's
client program (tests/e2e/programs/client.cpp) from the same server with
the word "dhcpd"; the client prints what a loader reads of the PXE mode's
DHCPACK. Then Debian's shim and GRUB (the netboot tree of loaders.py) on
such a network, option 66 an address: shim finds GRUB's server in the
DHCPACK. Peers: dhcpd (by hand, in the namespace), dnsmasq serving TFTP
(and DNS) only."""

import os
import re

from harness import Nic, scenario
from scenarios.boot_servers import dhcpd
from harness.client_program import CLIENT_EFI, ClientLines, fnv
from scenarios.loaders import DI, TREE

SERVER = "192.0.2.1"
TFTP = "192.0.2.7"
TFTP_NAME = "tftp.zuvo.test"
MACS = ("52:54:00:5a:07:01", "52:54:00:5a:07:02")
# No two names share a suffix, so the list cannot be compressed (RFC 1035
# 4.1.4): its encoding is exactly what the client reads back.
NAMES = [f"pool{i:02d}-boots.site{i:02d}-lab.zone{i:02d}" for i in range(1, 15)]
SCRIPT = b"#!zuvo\nchain client.efi dhcpd\n"


def encoded(names):
    """A domain-search list in DNS encoding (RFC 3397, RFC 1035)."""
    out = b""
    for name in names:
        for label in name.split("."):
            out += bytes([len(label)]) + label.encode()
        out += b"\0"
    return out


@scenario(timeout=600)
def client_dhcpd(t):
    search = encoded(NAMES)
    assert len(search) == 448, len(search)
    t.addr(f"{SERVER}/24")
    t.addr(f"{TFTP}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(CLIENT_EFI, "rb") as f, open(os.path.join(www, "client.efi"), "wb") as g:
        g.write(f.read())
    with open(os.path.join(www, "dhcpd.zuvo"), "wb") as f:
        f.write(SCRIPT)
    conf = (f"port=53\nlisten-address={TFTP}\nbind-interfaces\nno-resolv\nno-hosts\n"
            f"address=/{TFTP_NAME}/{TFTP}\nenable-tftp\ntftp-root={www}\n"
            "log-facility=-\nlog-queries\n")
    tftp = t.dnsmasq(conf, port=69)
    names = ", ".join(f'"{n}"' for n in NAMES)
    dhcpd(t, f"  option domain-name-servers {TFTP};\n"
             f"  option domain-search {names};\n"
             '  filename "dhcpd.zuvo";\n'
             f'  host byaddress {{ hardware ethernet {MACS[0]}; '
             f'option tftp-server-name "{TFTP}"; }}\n'
             f'  host byname {{ hardware ethernet {MACS[1]}; '
             f'option tftp-server-name "{TFTP_NAME}"; }}\n')

    # No key pressed: the menu's timeout boots every adapter in turn.
    vm = t.boot(nics=[Nic(mac=m) for m in MACS])
    line = ClientLines(vm)
    for server in (TFTP, TFTP_NAME):
        assert line("start", timeout=300) == {"name": "client.efi"}, server
        ack = line("dhcpd-ack")
        assert ack["ack_received"] == "1", (server, ack)
        assert re.fullmatch(r"192\.0\.2\.2(0\d|1\d|20)", ack["station"]), (server, ack)
        assert ack["yiaddr"] == ack["station"], (server, ack)
        # The server zuvo fetched from, where loaders look for it.
        assert ack["siaddr"] == TFTP, (server, ack)
        assert ack["option66"] == server, (server, ack)
        assert int(ack["option119_instances"]) >= 2, (server, ack)
        assert ack["option119_len"] == str(len(search)), (server, ack)
        assert ack["option119_fnv"] == fnv(search), (server, ack)
        line("done", timeout=30)
    vm.expect("Continuing BIOS boot order...", timeout=120)
    assert TFTP_NAME in tftp.log(), "the name was not looked up"


@scenario(timeout=900)
def dhcpd_option66_shim_grub(t):
    # Debian's signed shim and GRUB on the same kind of network: shim takes
    # the server for GRUB from the DHCPACK, GRUB its configuration's.
    t.addr(f"{SERVER}/24")
    t.addr(f"{TFTP}/24")
    if not os.path.isfile(os.path.join(TREE, ".ok")):
        raise RuntimeError(f"{TREE} missing (scripts/setup)")
    tftp = t.dnsmasq(f"port=0\nlisten-address={TFTP}\nbind-interfaces\n"
                     f"enable-tftp\ntftp-root={TREE}\nlog-facility=-\n", port=69)
    dhcpd(t, f'  option tftp-server-name "{TFTP}";\n  filename "{DI}/bootnetx64.efi";\n')
    vm = t.boot(nics=[Nic(mac=MACS[0])], memory=1536)
    vm.expect("Try to boot (a)ll network adapters in turn", timeout=240)
    vm.send("a")
    for name in ("bootnetx64.efi", "grubx64.efi", "grub/grub.cfg"):
        tftp.wait_log(f"{DI}/{name} to 192.0.2.", timeout=240)
    vm.expect("Install", timeout=240)
