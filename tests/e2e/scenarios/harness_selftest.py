"""The test network itself: addresses, a peer inside the namespace reached
over IPv4 and IPv6, no route out, and escape stripping."""

from harness import scenario, strip_escapes


@scenario(timeout=60)
def harness_netns_peer(t):
    t.addr("192.0.2.1/24")
    t.addr("fd00::1/64")
    echo = t.peer("echo", ["socat", "TCP6-LISTEN:7,ipv6only=0,reuseaddr,fork", "EXEC:cat"])
    t.wait_listening(7, "tcp", peer=echo)
    for target in ("192.0.2.1", "[fd00::1]"):
        out = t.sh("socat", "-T", "5", "-", f"TCP:{target}:7", input="zuvo\n")
        assert out == "zuvo\n", (target, out)
    routes = t.sh("ip", "route", "show") + t.sh("ip", "-6", "route", "show")
    assert "default" not in routes, routes
    assert echo.alive()

    raw = b"\x1b[=3h\x1b[0m\x1b[2J\x1b[01;01HDevice Manager\x1b[02;01HBoot Manager\r\n"
    assert strip_escapes(raw).split() == ["Device", "Manager", "Boot", "Manager"]


@scenario(timeout=60)
def harness_dnsmasq_peer(t):
    """A real server as a peer: dnsmasq serving DHCP and TFTP on the bridge,
    with its configuration, pid and log in the scenario directory."""
    t.addr("192.0.2.1/24")
    conf = ("port=0\n"
            "interface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            "enable-tftp\ntftp-root={dir}\n"
            "log-facility=-\nlog-dhcp\n")
    d = t.dnsmasq(conf)
    t.wait_listening(69, "udp", peer=d)
    d.wait_log("DHCP, IP range 192.0.2.100 -- 192.0.2.150")
    d.wait_log("TFTP root is")
