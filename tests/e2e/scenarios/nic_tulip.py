"""The Tulip family under OVMF: zuvo's own old-style driver binds the bare
PCI function (no option ROM, and OVMF has no driver for it), "ifstat" and
the menu name the driver's id, DHCP comes from dnsmasq, and the main road
runs: the menu, DHCP, and the test UEFI program fetched over TFTP and over
HTTP. One scenario of each kind per QEMU model of the family."""

import os
import re

from harness import BUILD, CTRL_B, Nic, scenario

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")
SERVER = "192.0.2.1"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "

# QEMU model -> the id zuvo's driver shows for it.
MODELS = {"tulip": "ds21142"}


def serve(t, boot_file):
    """dnsmasq (DHCP with boot_file, TFTP) and nginx, both serving www/."""
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(HELLO_EFI, "rb") as f, open(os.path.join(www, "hello.efi"), "wb") as out:
        out.write(f.read())
    t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
              "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
              "dhcp-leasefile={dir}/dnsmasq.leases\n"
              f"dhcp-boot={boot_file}\n"
              "enable-tftp\ntftp-root={dir}/www\n"
              "log-facility=-\nlog-dhcp\n")
    t.nginx(SERVER)


def shell_road(model, mac):
    def road(t):
        serve(t, "hello.efi")
        vm = t.boot(nics=[Nic(model=model, mac=mac)])
        vm.expect("WARNING: Using legacy NIC wrapper on " + mac, timeout=180)
        vm.expect(PROMPT, timeout=60)
        vm.send(CTRL_B)
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send("ifstat\r")
        m = vm.expect(re.compile(rf"net0: {mac} using (\S+) on (\S+) \(Ethernet\) \[closed\]"),
                      timeout=30)
        assert m.group(1) == MODELS[model], f"net0 driven by {m.group(1)}, not {MODELS[model]}"
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send("dhcp net0\r")
        vm.expect(re.compile(rf"Configuring \(net0 {mac}\)\.\.\.[.]* ok"), timeout=120)
        vm.expect(SHELL_PROMPT, timeout=30)
        for scheme in ("http", "tftp"):
            vm.send(f"chain {scheme}://{SERVER}/hello.efi via-{scheme}\r", per_char_delay=0.02)
            m = vm.expect(HELLO, timeout=120)
            assert m["options"].endswith(f"via-{scheme}"), m.group(0)
            vm.expect(SHELL_PROMPT, timeout=60)
        vm.send("ifstat net0\r")
        vm.expect(re.compile(r"\[open\]\s*\n\s*\[Link:up, TX:[1-9]\d* TXE:0 RX:[1-9]\d* RXE:\d+\]"),
                  timeout=30)
        vm.expect(SHELL_PROMPT, timeout=30)
    road.__doc__ = (f"Shell over {model}: ifstat names the driver, DHCP, then the test program "
                    "chained over HTTP and TFTP; no transmit errors.")
    return road


def menu_road(model, mac, boot_file, url):
    def road(t):
        serve(t, boot_file)
        vm = t.boot(nics=[Nic(model=model, mac=mac)])
        vm.expect(PROMPT, timeout=180)
        vm.expect("Network boot options for", timeout=60)
        line = rf"net\(0\): {mac} - PCI \S+ [0-9a-f]{{4}}:[0-9a-f]{{4}} (\S+)\s"
        m = vm.expect(re.compile(line), timeout=30)
        assert m.group(1) == MODELS[model], f"net0 driven by {m.group(1)}, not {MODELS[model]}"
        vm.expect(re.compile(r"\(\d+\)"), timeout=30)  # the countdown
        vm.send("0")
        vm.expect(re.compile(rf"Configuring \(net0 {mac}\)\.\.\.[.]* ok"), timeout=120)
        vm.expect(url, timeout=60)
        vm.expect(HELLO, timeout=120)
        vm.expect("Continuing BIOS boot order...", timeout=60)
    road.__doc__ = f"Menu, net0 ({model}), DHCP, {url.split(':')[0].upper()}, the test program runs."
    return road


for i, model in enumerate(MODELS):
    base = 0x10 * i
    scenario(shell_road(model, f"52:54:00:5a:03:{base + 1:02x}"), name=f"nic_{model}", timeout=400)
    scenario(menu_road(model, f"52:54:00:5a:03:{base + 2:02x}", "hello.efi",
                       f"tftp://{SERVER}/hello.efi"), name=f"main_road_tftp_{model}", timeout=400)
    scenario(menu_road(model, f"52:54:00:5a:03:{base + 3:02x}", f"http://{SERVER}/hello.efi",
                       f"http://{SERVER}/hello.efi"), name=f"main_road_http_{model}", timeout=400)
