"""The main road: zuvo configures a NIC by DHCP, fetches the boot file named
by the server over TFTP or HTTP, starts it (the project's small UEFI test
program, which prints a line and returns) and goes on as the boot sequence
says. Peers: dnsmasq (DHCP and TFTP) and nginx, in the scenario's
namespace.

The TFTP road runs once over each NIC model zuvo drives itself (e1000,
e1000e, virtio-net legacy and modern); the other roads each take one of
those models, so every road and every driver is covered without running
every pair."""

import os
import re

from harness import BUILD, CTRL_B, Nic, scenario

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")
SERVER = "192.0.2.1"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "

# NIC models: QEMU device and properties, and the id zuvo's own driver
# shows for it in the menu (never the firmware's "SNP").
NICS = {
    "e1000": ({"model": "e1000"}, "82540em"),
    "e1000e": ({"model": "e1000e"}, "82574l"),
    "virtio_legacy": ({"model": "virtio-net-pci", "props": {"disable-modern": "on"}},
                      "virtio-net"),
    "virtio_modern": ({"model": "virtio-net-pci", "props": {"disable-legacy": "on"}},
                      "virtio-net"),
}


def nic(model, mac):
    return Nic(mac=mac, **NICS[model][0])


def expect_menu_item(vm, index, model, mac, driver=None, bus="PCI"):
    """The menu's line for net<index>: the NIC's address, its bus and zuvo's
    driver."""
    driver = driver or NICS[model][1]
    line = rf"net\({index}\): {mac} - {bus} \S+ [0-9a-f]{{4}}:[0-9a-f]{{4}} (\S+)\s"
    m = vm.expect(re.compile(line), timeout=30)
    assert m.group(1) == driver, f"net{index} driven by {m.group(1)}, not {driver}"


def serve(t, boot_file, files=None, nginx=False):
    """dnsmasq giving addresses from 192.0.2.100 and boot_file, serving the
    scenario's www/ directory over TFTP; nginx serving it over HTTP."""
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(HELLO_EFI, "rb") as f:
        hello = f.read()
    for name, data in {"hello.efi": hello, **(files or {})}.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    conf = ("port=0\ninterface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            f"dhcp-boot={boot_file}\n"
            "enable-tftp\ntftp-root={dir}/www\n"
            "log-facility=-\nlog-dhcp\n")
    t.dnsmasq(conf)
    if nginx:
        t.nginx(SERVER)


def choose_net0_from_menu(vm, model, mac):
    vm.expect(PROMPT, timeout=180)
    vm.expect("Network boot options for", timeout=60)
    expect_menu_item(vm, 0, model, mac)
    vm.expect(re.compile(r"\(\d+\)"), timeout=30)  # the countdown
    vm.send("0")


def tftp_road(model, mac):
    def road(t):
        serve(t, "hello.efi")
        vm = t.boot(nics=[nic(model, mac)])
        choose_net0_from_menu(vm, model, mac)
        vm.expect(re.compile(rf"Configuring \(net0 {mac}\)\.\.\.[.]* ok"), timeout=120)
        vm.expect(f"tftp://{SERVER}/hello.efi", timeout=60)
        vm.expect(HELLO, timeout=120)
        vm.expect("Continuing BIOS boot order...", timeout=60)
    road.__doc__ = f"Menu, net0 ({model}), DHCP, TFTP, the test program runs and returns."
    return road


for i, model in enumerate(NICS):
    scenario(tftp_road(model, f"52:54:00:5a:01:{0x11 + i:02x}"), name=f"main_road_tftp_{model}",
             timeout=400)


@scenario(timeout=400)
def main_road_http(t):
    """The same with "filename" an HTTP URI served by nginx, over e1000e."""
    serve(t, f"http://{SERVER}/hello.efi", nginx=True)
    vm = t.boot(nics=[nic("e1000e", "52:54:00:5a:01:02")])
    choose_net0_from_menu(vm, "e1000e", "52:54:00:5a:01:02")
    vm.expect(f"http://{SERVER}/hello.efi", timeout=180)
    vm.expect(HELLO, timeout=120)
    vm.expect("Continuing BIOS boot order...", timeout=60)


@scenario(timeout=400)
def main_road_shell_chain(t):
    """From the shell: "dhcp", then "chain" an HTTP script that echoes a line
    and chains the test program; over virtio-net legacy."""
    script = ("#!zuvo\n"
              "echo script-from-http says hello\n"
              f"chain http://{SERVER}/hello.efi from-script\n")
    serve(t, "hello.efi", files={"script.zuvo": script}, nginx=True)
    vm = t.boot(nics=[nic("virtio_legacy", "52:54:00:5a:01:03")])
    vm.shell(dhcp=True, timeout=180)
    vm.send(f"chain http://{SERVER}/script.zuvo\r", per_char_delay=0.02)
    vm.expect("script-from-http says hello", timeout=120)
    m = vm.expect(HELLO, timeout=120)
    assert m["options"].endswith("from-script"), m.group(0)
    vm.expect(SHELL_PROMPT, timeout=60)


@scenario(timeout=500)
def main_road_default_all(t):
    """The menu's timeout expires and "default" autoboots every device in
    turn: the test program runs once per NIC (e1000, then virtio-net modern)."""
    serve(t, "hello.efi")
    vm = t.boot(nics=[nic("e1000", "52:54:00:5a:01:04"), nic("virtio_modern", "52:54:00:5a:01:05")])
    vm.expect("Network boot options for", timeout=240)
    expect_menu_item(vm, 0, "e1000", "52:54:00:5a:01:04")
    expect_menu_item(vm, 1, "virtio_modern", "52:54:00:5a:01:05")
    vm.expect(HELLO, timeout=240)  # after the 10 s countdown
    vm.expect(HELLO, timeout=240)
    vm.expect("Continuing BIOS boot order...", timeout=120)


# Further NIC families zuvo drives itself: QEMU model -> the id zuvo's
# driver shows for it. One road per model, in one boot: the driver binds
# ("ifstat" names it), DHCP from the shell, the test program over TFTP
# ("chain"), then out of the shell to the menu, which names the driver too,
# and from it DHCP again and the test program over HTTP.
FAMILIES = {
    "eepro100": {"i82557b": "eepro100", "i82559er": "82559er", "i82801": "82562em"},
    "pcnet32": {"pcnet": "pcnet32"},
    "ne2000": {"ne2k_pci": "rtl8029", "ne2k_isa": "ne"},
}

# Models that need more than a device on q35: an ISA card needs the i440fx
# "pc" machine (q35 has no ISA bus) and its I/O address and IRQ; 0x300 is
# the first address the NE2000 ISA probe tries.
MODEL_SETUP = {
    "ne2k_isa": {"machine": "pc", "props": {"iobase": "0x300", "irq": "9"}, "bus": "ISA"},
}


def family_road(model, driver, mac):
    setup = MODEL_SETUP.get(model, {})

    def road(t):
        serve(t, f"http://{SERVER}/hello.efi", nginx=True)
        vm = t.boot(nics=[Nic(mac=mac, model=model, props=setup.get("props"))],
                    machine=setup.get("machine", "q35"))
        vm.expect(PROMPT, timeout=180)
        vm.send(CTRL_B)
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send("ifstat\r")
        m = vm.expect(re.compile(rf"net0: {mac} using (\S+) on \S+ \(Ethernet\)"), timeout=30)
        assert m.group(1) == driver, f"net0 driven by {m.group(1)}, not {driver}"
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send("dhcp net0\r")
        vm.expect(re.compile(rf"Configuring \(net0 {mac}\)\.\.\.[.]* ok"), timeout=120)
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send(f"chain tftp://{SERVER}/hello.efi over-tftp\r", per_char_delay=0.02)
        m = vm.expect(HELLO, timeout=120)
        assert m["options"].endswith("over-tftp"), m.group(0)
        vm.expect(SHELL_PROMPT, timeout=60)
        vm.send("ifstat net0\r")
        vm.expect(re.compile(r"\[Link:up, TX:[1-9]\d* TXE:0 RX:[1-9]\d* RXE:\d+\]"), timeout=30)
        vm.expect(SHELL_PROMPT, timeout=30)
        vm.send("exit\r")
        vm.expect("Network boot options for", timeout=60)
        expect_menu_item(vm, 0, model, mac, driver, setup.get("bus", "PCI"))
        vm.expect(re.compile(r"\(\d+\)"), timeout=30)  # the countdown
        vm.send("0")
        vm.expect(re.compile(rf"Configuring \(net0 {mac}\)\.\.\.[.]* ok"), timeout=120)
        vm.expect(f"http://{SERVER}/hello.efi", timeout=60)
        vm.expect(HELLO, timeout=120)
        vm.expect("Continuing BIOS boot order...", timeout=60)
    road.__doc__ = f"{model} ({driver}): ifstat, DHCP, TFTP from the shell; menu, DHCP, HTTP."
    return road


for i, (family, model, driver) in enumerate((f, m, d) for f, models in FAMILIES.items()
                                             for m, d in models.items()):
    scenario(family_road(model, driver, f"52:54:00:5a:03:{0x20 + i:02x}"),
             name=f"main_road_{family}_{model}", timeout=500)
