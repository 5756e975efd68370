"""Where the boot file's server comes from when DHCP servers configured the
usual ways answer: ISC dhcpd naming the TFTP server only in option 66 (an
address, or a host name that DNS resolves) with next-server 0; dnsmasq as a
ProxyDHCP server with a PXE boot menu beside dhcpd giving the addresses
(the menu cannot be shown, so its first item's boot server is discovered
and its file booted); and dhcpd with a boot file beside dnsmasq without
one on the same segment, dnsmasq answering later, over several boots.
dhcpd runs by hand in the scenario's namespace with its own configuration,
lease and pid files."""

import os
import re

from harness import BUILD, Nic, scenario

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")
SERVER = "192.0.2.1"
TFTP = "192.0.2.7"
SHELL_PROMPT = "Zuvo> "


def www(t):
    d = os.path.join(t.dir, "www")
    os.makedirs(d, exist_ok=True)
    with open(HELLO_EFI, "rb") as f, open(os.path.join(d, "hello.efi"), "wb") as g:
        g.write(f.read())
    return d


def dhcpd(t, body):
    """ISC dhcpd on br0 answering at once (no ping check first), with body
    inside its subnet declaration; returns its peer once it serves."""
    conf = ("authoritative;\nddns-update-style none;\nping-check false;\n"
            "default-lease-time 600;\nmax-lease-time 600;\n"
            "subnet 192.0.2.0 netmask 255.255.255.0 {\n"
            "  range 192.0.2.200 192.0.2.220;\n" + body + "}\n")
    d = t.peer("dhcpd", ["dhcpd", "-4", "-d", "-f", "-cf", "{dir}/dhcpd.conf",
                         "-lf", "{dir}/dhcpd.leases", "-pf", "{dir}/dhcpd.daemon.pid", "br0"],
               files={"dhcpd.conf": conf, "dhcpd.leases": ""})
    d.wait_log("Server starting service.", timeout=30)
    return d


def autoboot(vm, dev):
    """Boot dev from the shell; the console text of that attempt."""
    start = len(vm.text)
    vm.send(f"autoboot {dev}\r", per_char_delay=0.02)
    vm.expect(f"Configuring ({dev} ", timeout=60)
    vm.expect(SHELL_PROMPT, timeout=240)
    return vm.text[start:]


def mac(i):
    return f"52:54:00:5a:06:{i + 1:02x}"


@scenario(timeout=400)
def boot_option66_server(t):
    # dnsmasq serves TFTP and DNS only, on an address of its own; dhcpd at
    # SERVER names it in option 66 by address (net0) and by name (net1).
    t.addr(f"{SERVER}/24")
    t.addr(f"{TFTP}/24")
    root = www(t)
    conf = (f"port=53\nlisten-address={TFTP}\nbind-interfaces\nno-resolv\nno-hosts\n"
            f"address=/tftp.zuvo.test/{TFTP}\nenable-tftp\ntftp-root={root}\n"
            "log-facility=-\nlog-queries\n")
    d = t.dnsmasq(conf, port=69)
    dhcpd(t, f'  option domain-name-servers {TFTP};\n  filename "hello.efi";\n'
             f'  host byaddress {{ hardware ethernet {mac(0)}; option tftp-server-name "{TFTP}"; }}\n'
             f'  host byname {{ hardware ethernet {mac(1)}; '
             'option tftp-server-name "tftp.zuvo.test"; }\n')
    vm = t.boot(nics=[Nic(mac=mac(0)), Nic(mac=mac(1))])
    vm.shell()
    for dev, server in (("net0", TFTP), ("net1", "tftp.zuvo.test")):
        s = autoboot(vm, dev)
        assert f"Next server: {server}\n" in s and "Filename: hello.efi" in s, s
        assert "Nothing to boot" not in s and HELLO.search(s), s
    assert "tftp.zuvo.test" in d.log(), "the name was not looked up"


@scenario(timeout=400)
def boot_proxydhcp_menu(t):
    # dhcpd gives the address; dnsmasq as ProxyDHCP gives a boot menu with a
    # prompt, answers the boot-server request and serves the file by TFTP.
    t.addr(f"{SERVER}/24")
    root = www(t)
    t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
              f"dhcp-range={SERVER},proxy\n"
              'pxe-prompt="Zuvo menu",5\n'
              'pxe-service=X86-64_EFI,"Boot hello",hello.efi\n'
              'pxe-service=X86-64_EFI,"Boot other",other.efi\n'
              f"enable-tftp\ntftp-root={root}\nlog-facility=-\nlog-dhcp\n")
    dhcpd(t, "")
    vm = t.boot()
    vm.shell()
    s = autoboot(vm, "net0")
    order = ["Booting from PXE menu", "PXEBS (net0 type ", f"Next server: {SERVER}",
             "Filename: hello.efi", "zuvo-e2e-hello: started"]
    at = [s.find(x) for x in order]
    assert -1 not in at and at == sorted(at), (at, s)
    assert "Operation not supported" not in s, s


@scenario(timeout=500)
def boot_two_dhcp_servers(t):
    # A lab's dhcpd with a boot file beside an office's dnsmasq without one,
    # of equal priority; dnsmasq answers a second later, so its offer is
    # always the later one (and, like many routers, it gives its own
    # address as next-server though it has nothing to boot).
    t.addr(f"{SERVER}/24")
    www(t)
    t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\nno-ping\ndhcp-reply-delay=1\n"
              "dhcp-range=192.0.2.100,192.0.2.150,1h\ndhcp-leasefile={dir}/dnsmasq.leases\n"
              "log-facility=-\nlog-dhcp\n")
    dhcpd(t, f'  filename "http://{SERVER}/hello.efi";\n')
    t.nginx(SERVER)
    vm = t.boot()
    vm.shell()
    for n in range(3):
        s = autoboot(vm, "net0")
        assert "Nothing to boot" not in s and HELLO.search(s), (n, s)
        assert re.search(r"net0: 192\.0\.2\.2(0\d|1\d|20)/", s), (n, s)
