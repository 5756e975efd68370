"""The interface commands in the shell on a virtio-net NIC:
"ifstat", "dhcp" against dnsmasq, "route", "ipstat", "nstat", "ifclose"."""

import re

from harness import CTRL_B, Nic, ovmf, scenario

MAC = "52:54:00:5a:00:03"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "


@scenario(timeout=400)
def interface_commands(t):
    t.addr("192.0.2.1/24")
    conf = ("port=0\n"
            "interface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.100,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            "log-facility=-\nlog-dhcp\n")
    t.dnsmasq(conf)

    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.expect("Zuvo initialising devices... ok", timeout=180)
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    assert i == 0, "zuvo returned without offering the Ctrl-B prompt"
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ifstat\r")
    vm.expect(re.compile(r"net0: " + MAC + r" using \S+ on \S+ \(Ethernet\) \[closed\]\s*\n"
                         r"\s*\[Link:(up|down), TX:0 TXE:0 RX:0 RXE:0\]"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ifstat nosuch\r")
    vm.expect('"nosuch": no such network device', timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("dhcp net0\r")
    vm.expect(re.compile(r"Configuring \(net0 " + MAC + r"\)\.\.\.[.]* ok"), timeout=120)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("route\r")
    vm.expect(re.compile(r"net0: 192\.0\.2\.100/255\.255\.255\.0 gw 192\.0\.2\.1\s*\n"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ipstat\r")
    vm.expect(re.compile(r"IP version 4:\s*\n\s*InReceives:[1-9]\d* "), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ifstat net0\r")
    vm.expect(re.compile(r"\[open\]\s*\n\s*\[Link:up, TX:[1-9]\d* TXE:0 RX:[1-9]\d* RXE:\d+\]"),
              timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("ifclose ; route\r")
    vm.expect(re.compile(r"net0: 192\.0\.2\.100/255\.255\.255\.0 gw 192\.0\.2\.1 \(inaccessible\)"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)
    t.log("interface commands behave on the firmware's NIC")
