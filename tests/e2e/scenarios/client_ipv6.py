"""PXE Base Code after a boot over IPv6, used by the project's client
program in its "ipv6" mode, on a network with IPv6 alone: router
advertisements with the managed flag and a DHCPv6 server, from dnsmasq
alone or from radvd and ISC dhcpd, and TFTP from dnsmasq. zuvo's shell
configures the interface with "ifconf -c ipv6" (router advertisement,
then a DHCPv6 lease) and chains the client from the IPv6 TFTP server. The
client finds the protocol started on IPv6 with the leased address as
station address and no DHCPv4 packets, reads a 5000-byte file and asks its
size with PXE TFTP, and exchanges one datagram with a UDP echo peer.
Peers: dnsmasq, radvd, ISC dhcpd, a UDP echo peer."""

import ipaddress
import os
import re

from harness import Nic, scenario
from harness.client_program import CLIENT_EFI, ClientLines, fnv, pattern

SERVER = "fd00::1"
MAC = "52:54:00:5a:06:01"
TFTP = "enable-tftp\ntftp-root={dir}/www\nlog-facility=-\n"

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


def serve_files(t):
    t.addr(f"{SERVER}/64")
    with open(CLIENT_EFI, "rb") as f:
        client = f.read()
    five = pattern(5000, 1)
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    for name, data in (("client.efi", client), ("five000.bin", five)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    return five


def boot_client(t, tftp, leases, five, lease_log):
    """Configures zuvo over IPv6, chains the client and checks its lines;
    tftp is the dnsmasq serving the files, leases the DHCPv6 range and
    lease_log the DHCPv6 server's peer and the line it logs for a lease
    ("{}" for the address)."""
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
    assert station.version == 6 and leases[0] <= station <= leases[1], mode
    assert str(station) == mode["station"], mode  # the compressed text form
    lease_log[0].wait_log(lease_log[1].format(station))
    # No DHCPv4 exchange, so no DHCPv4 packets; IPv6 has no subnet mask.
    assert mode["subnet"] == "::", mode
    assert mode["discover_valid"] == "0" and mode["ack_received"] == "0", mode
    assert mode["reply_received"] == "0", mode

    got = line("mtftp6")
    assert got["read"] == "SUCCESS" and got["read_size"] == "5000", got
    assert got["fnv"] == fnv(five), got
    assert got["get_size"] == "SUCCESS" and got["size"] == "5000", got
    tftp.wait_log(f"five000.bin to {station}")

    udp = line("udp6", timeout=180)
    assert udp == {"write": "SUCCESS", "port": "40010", "read": "SUCCESS",
                   "from": f"[{SERVER}]:7", "to": f"[{station}]:40010",
                   "data": "echo:ping6-exchange"}, udp
    # The datagram went from the station address.
    echo.wait_log(f"from [{station}]:40010 b'ping6-exchange'")
    line("done", timeout=30)
    vm.expect("Zuvo> ", timeout=120)


@scenario(timeout=300)
def client_ipv6(t):
    five = serve_files(t)
    # A DHCPv6 range without further mode: the advertisements carry the
    # managed flag and the prefix without autonomous configuration, so the
    # address comes from DHCPv6 alone.
    first, last = ipaddress.ip_address("fd00::100"), ipaddress.ip_address("fd00::1ff")
    d = t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
                  f"enable-ra\ndhcp-range={first},{last},64,1h\n"
                  "dhcp-leasefile={dir}/dnsmasq.leases\nlog-dhcp\n" + TFTP, port=547)
    boot_client(t, d, (first, last), five, (d, "DHCPREPLY(br0) {}"))


@scenario(timeout=300)
def client_ipv6_dhcpd(t):
    five = serve_files(t)
    first, last = ipaddress.ip_address("fd00::200"), ipaddress.ip_address("fd00::2ff")
    radvd = t.peer("radvd", ["radvd", "--nodaemon", "--config", "{dir}/radvd.conf",
                             "--pidfile", "{dir}/radvd.daemon.pid", "--logmethod", "stderr",
                             "--debug", "1"],
                   files={"radvd.conf": "interface br0 {\n  AdvSendAdvert on;\n"
                                        "  AdvManagedFlag on;\n  IgnoreIfMissing on;\n"
                                        "  prefix fd00::/64 {\n    AdvOnLink on;\n"
                                        "    AdvAutonomous off;\n  };\n};\n"})
    dhcpd = t.peer("dhcpd", ["dhcpd", "-6", "-d", "-f", "-cf", "{dir}/dhcpd.conf",
                             "-lf", "{dir}/dhcpd.leases", "-pf", "{dir}/dhcpd.daemon.pid",
                             "br0"],
                   files={"dhcpd.conf": "default-lease-time 3600;\nmax-lease-time 7200;\n"
                                        f"subnet6 fd00::/64 {{\n  range6 {first} {last};\n}}\n",
                          "dhcpd.leases": ""})
    t.wait_listening(547, "udp", peer=dhcpd)
    # dnsmasq serves TFTP alone.
    tftp = t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n" + TFTP, port=69)
    assert radvd.alive(), radvd.log()
    boot_client(t, tftp, (first, last), five, (dhcpd, "Reply NA: address {} "))
