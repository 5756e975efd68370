"""PXE Base Code after a boot over IPv6, used by the project's client
program in its "ipv6" mode: on a network with IPv6 alone, dnsmasq sends
router advertisements and serves DHCPv6 and TFTP; zuvo's shell configures
the interface with "ifconf -c ipv6" (router advertisement, then a DHCPv6
lease) and chains the client from the IPv6 TFTP server. The client finds
the protocol started on IPv6 with the leased address as station address
and no DHCPv4 packets, reads a 5000-byte file and asks its size with PXE
TFTP, and exchanges one datagram with a UDP echo peer over IPv6.
Peers: dnsmasq (router advertisements, DHCPv6, TFTP), a UDP echo peer."""

import ipaddress
import os
import re

from harness import Nic, scenario
from harness.client_program import CLIENT_EFI, ClientLines, fnv, pattern

SERVER = "fd00::1"
FIRST, LAST = ipaddress.ip_address("fd00::100"), ipaddress.ip_address("fd00::1ff")
MAC = "52:54:00:5a:06:01"

# Answers each datagram to its sender with "echo:" in front.
ECHO6 = r"""
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"br0")
s.bind(("::", 7))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    print("from [%s]:%d %r" % (peer[0], peer[1], data), flush=True)
    s.sendto(b"echo:" + data, peer)
"""


@scenario(timeout=300)
def client_ipv6(t):
    with open(CLIENT_EFI, "rb") as f:
        client = f.read()
    five = pattern(5000, 1)
    t.addr(f"{SERVER}/64")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    for name, data in (("client.efi", client), ("five000.bin", five)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    # A DHCPv6 range without further mode: the advertisements carry the
    # managed flag and the prefix without autonomous configuration, so the
    # address comes from DHCPv6 alone.
    dnsmasq = t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
                        f"enable-ra\ndhcp-range={FIRST},{LAST},64,1h\n"
                        "dhcp-leasefile={dir}/dnsmasq.leases\n"
                        "enable-tftp\ntftp-root={dir}/www\n"
                        "log-facility=-\nlog-dhcp\n", dhcp_port=547)
    echo = t.peer("echo6", ["python3", "-u", "{dir}/echo6.py"], files={"echo6.py": ECHO6})
    echo.wait_log("listening")

    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.shell()
    vm.send("ifconf -c ipv6\r", per_char_delay=0.02)
    vm.expect(re.compile(r"Configuring \[ipv6\] \(net0 [0-9a-f:]+\)\.\.\.[.]* ok"), timeout=120)
    vm.expect("Zuvo> ", timeout=30)
    vm.send(f"chain tftp://[{SERVER}]/client.efi ipv6\r", per_char_delay=0.02)
    line = ClientLines(vm)
    assert line("start", timeout=120) == {"name": "client.efi"}

    # Started on IPv6 at installation, the station address the lease.
    mode = line("pxe6-mode")
    assert mode["started"] == "1" and mode["ipv6"] == "1", mode
    assert mode["ipv6_supported"] == "1", mode
    station = ipaddress.ip_address(mode["station"])
    assert station.version == 6 and FIRST <= station <= LAST, mode
    assert str(station) == mode["station"], mode  # the compressed text form
    dnsmasq.wait_log(f"DHCPREPLY(br0) {station}")
    # No DHCPv4 exchange, so no DHCPv4 packets; IPv6 has no subnet mask.
    assert mode["subnet"] == "::", mode
    assert mode["discover_valid"] == "0" and mode["ack_received"] == "0", mode
    assert mode["reply_received"] == "0", mode

    tftp = line("mtftp6")
    assert tftp["read"] == "SUCCESS" and tftp["read_size"] == "5000", tftp
    assert tftp["fnv"] == fnv(five), tftp
    assert tftp["get_size"] == "SUCCESS" and tftp["size"] == "5000", tftp
    dnsmasq.wait_log(f"five000.bin to {station}")

    udp = line("udp6", timeout=180)
    assert udp == {"write": "SUCCESS", "port": "40010", "read": "SUCCESS",
                   "from": f"[{SERVER}]:7", "to": f"[{station}]:40010",
                   "data": "echo:ping6-exchange"}, udp
    # The datagram went from the station address.
    echo.wait_log(f"from [{station}]:40010 b'ping6-exchange'")
    line("done", timeout=30)
    vm.expect("Zuvo> ", timeout=120)
