"""Dual stack with a broken IPv6 path: dnsmasq gives IPv4 by DHCP and IPv6
by router advertisements (stateless DHCPv6 for the name server) and answers
a name with both an A and an AAAA record; nginx serves on both families, but
nftables in the namespace drops every IPv6 TCP segment to port 80, silently.
zuvo configures both families and fetches a file by that name twice: each
connection (nginx keeps none alive) tries IPv6 first and must go on over
IPv4 beside it, not after the IPv6 SYN gives up (minutes). With the drop
removed, a third fetch goes over IPv6.
Peers: dnsmasq (DHCPv4, RA, DHCPv6, DNS), nginx."""

import os
import re
import time

from harness import Nic, scenario

MAC = "52:54:00:5a:0e:01"
SHELL_PROMPT = "Zuvo> "
SERVER4 = "192.0.2.1"
SERVER6 = "fd00::1"
NAME = "www.zuvo.test"
BODY = "over whichever family connects first\n"
FAILED = re.compile(r"Could not [^\n]*\n")


def drop_ipv6_http(t):
    t.sh("nft", "add", "table", "inet", "f")
    t.sh("nft", "add", "chain", "inet", "f", "in",
         "{ type filter hook input priority 0; }")
    t.sh("nft", "add", "rule", "inet", "f", "in",
         "meta", "nfproto", "ipv6", "tcp", "dport", "80", "counter", "drop")


def dropped_ipv6_segments(t):
    out = t.sh("nft", "list", "chain", "inet", "f", "in")
    m = re.search(r"counter packets (\d+)", out)
    assert m, out
    return int(m.group(1))


def fetch(vm, t, n):
    start = time.monotonic()
    vm.send(f"imgfetch -n {n} http://{NAME}/file && echo {n}-fetched-${{platform}}\r",
            per_char_delay=0.02)
    # Minutes would mean the IPv4 attempt waited for the IPv6 one to give up.
    i, m = vm.expect_any([f"{n}-fetched-efi", FAILED], timeout=150)
    assert i == 0, m.group(0).strip()
    vm.expect(SHELL_PROMPT, timeout=30)
    t.log(f"{n} fetch by name took {time.monotonic() - start:.1f} s")


def client_gets(t, client):
    """nginx's log lines of the file's GETs from clients matching client."""
    with open(os.path.join(t.dir, "nginx.access.log")) as f:
        return [line for line in f if '"GET /file ' in line and re.match(client, line)]


@scenario(timeout=500)
def dual_stack(t):
    t.addr(f"{SERVER4}/24")
    t.addr(f"{SERVER6}/64")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "file"), "w") as f:
        f.write(BODY)
    t.dnsmasq("interface=br0\nbind-interfaces\nno-resolv\nno-hosts\n"
              "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
              "dhcp-range=fd00::,ra-stateless,64,1h\nenable-ra\n"
              f"dhcp-option=option6:dns-server,[{SERVER6}]\n"
              f"host-record={NAME},{SERVER4},{SERVER6}\n"
              "dhcp-leasefile={dir}/dnsmasq.leases\n"
              "log-facility=-\nlog-dhcp\nlog-queries\n")
    t.wait_listening(53, "udp")
    t.nginx(SERVER4, f"listen [{SERVER6}]:80; keepalive_timeout 0;")

    # Both families serve the file until IPv6 TCP to port 80 is dropped.
    for url in (f"http://{SERVER4}/file", f"http://[{SERVER6}]/file"):
        assert t.sh("curl", "-sS", "-m", "10", url) == BODY, url
    drop_ipv6_http(t)
    p = t.sh("curl", "-sS", "-m", "3", f"http://[{SERVER6}]/file", check=False)
    assert p == "", p
    assert dropped_ipv6_segments(t) > 0
    assert t.sh("curl", "-sS", "-m", "10", f"http://{SERVER4}/file") == BODY
    before = dropped_ipv6_segments(t)

    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.shell(dhcp=True)
    # Both families are configured, the IPv6 name server included.
    vm.send("show dns6\r", per_char_delay=0.02)
    i, m = vm.expect_any([re.compile(r"dns6[^\n]* = fd00::1\s*\n"), FAILED], timeout=60)
    assert i == 0, m.group(0).strip()
    vm.expect(SHELL_PROMPT, timeout=30)

    for n in ("first", "second"):
        fetch(vm, t, n)
    # IPv6 was tried (and dropped) and each fetch, on a connection of its
    # own, went over IPv4.
    assert dropped_ipv6_segments(t) > before
    with open(os.path.join(t.dir, "dnsmasq.log")) as f:
        log = f.read()
    for qtype in ("AAAA", "A"):
        assert log.count(f"query[{qtype}] {NAME} ") >= 2, log[-2000:]
    # From the leased address (the checks above came from the server's own).
    assert len(client_gets(t, r"192\.0\.2\.1\d\d ")) == 2

    # A working IPv6 path is used.
    t.sh("nft", "delete", "table", "inet", "f")
    fetch(vm, t, "third")
    assert len(client_gets(t, r"fd00::(?!1 )[0-9a-f:]+ ")) == 1
    vm.send("imgstat\r")
    for n in ("first", "second", "third"):
        vm.expect(re.compile(rf"{n} : {len(BODY)} bytes"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)
    t.log("fetches by name went over IPv4 beside the black-holed IPv6 path, then over IPv6")
