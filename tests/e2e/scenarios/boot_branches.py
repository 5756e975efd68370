"""What a DHCP-configured machine boots, branch by branch: one VM with one
NIC per case, each NIC given its own DHCP answer by dnsmasq (tagged by MAC
address), and "autoboot" walking them in turn from the shell (the first alone, so
that its status shows). Cases:
the PXE boot menu (vendor class "PXEClient" and a boot menu: no server
answers for its item, so the offer's file name is booted), its bypass
when bit 3 of the discovery control comes with a file name, nothing to
boot, a file name with a SAN root path (the SAN boot follows the image's
return, with the SAN file name), the same with "skip-san-boot", a root
path whose scheme has no opener beside a file name, and a root path alone.
Peers: dnsmasq (DHCP and TFTP) and nginx serving a blank disk image."""

import os
import re

from harness import BUILD, CTRL_B, Nic, scenario

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")
SERVER = "192.0.2.1"
DISK = f"http://{SERVER}/disk.img"
MENU_43 = "09:04:80:00:01:41"  # a boot menu of one item (type 0x8000, "A")

# (tag, dnsmasq lines for the tag) in NIC order.
CASES = [
    ("menu", ["dhcp-option-force=tag:menu,60,PXEClient",
              f"dhcp-option-force=tag:menu,43,{MENU_43}",
              "dhcp-boot=tag:menu,hello.efi"]),
    ("bypass", ["dhcp-option-force=tag:bypass,60,PXEClient",
                f"dhcp-option-force=tag:bypass,43,06:01:08:{MENU_43}",
                "dhcp-boot=tag:bypass,hello.efi"]),
    ("nothing", []),
    ("sanafter", ["dhcp-boot=tag:sanafter,hello.efi",
                  f"dhcp-option=tag:sanafter,17,{DISK}",
                  "dhcp-option-force=tag:sanafter,encap:175,188,\\EFI\\san.efi"]),
    ("skipsan", ["dhcp-boot=tag:skipsan,hello.efi",
                 f"dhcp-option=tag:skipsan,17,{DISK}",
                 "dhcp-option-force=tag:skipsan,encap:175,9,1"]),
    ("unsupported", ["dhcp-boot=tag:unsupported,hello.efi",
                     "dhcp-option=tag:unsupported,17,nosuch:thing"]),
    ("rootonly", [f"dhcp-option=tag:rootonly,17,{DISK}"]),
]


def mac(i):
    return f"52:54:00:5a:04:{i + 1:02x}"


def serve(t):
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(HELLO_EFI, "rb") as f, open(os.path.join(www, "hello.efi"), "wb") as g:
        g.write(f.read())
    with open(os.path.join(www, "disk.img"), "wb") as f:
        f.write(bytes(1024 * 1024))
    lines = ["port=0", "interface=br0", "bind-interfaces",
             "dhcp-range=192.0.2.100,192.0.2.150,1h", "dhcp-leasefile={dir}/dnsmasq.leases",
             "enable-tftp", "tftp-root={dir}/www", "log-facility=-", "log-dhcp"]
    for i, (tag, extra) in enumerate(CASES):
        lines.append(f"dhcp-host={mac(i)},set:{tag}")
        lines += extra
    t.dnsmasq("\n".join(lines) + "\n")
    t.nginx(SERVER)


def section(text, i):
    """The console text of net<i>'s attempt: from its "Configuring" line to
    the next device's (or the end)."""
    start = text.rindex(f"Configuring (net{i} {mac(i)})")
    nxt = text.find(f"Configuring (net{i + 1} ", start)
    return text[start:nxt if nxt >= 0 else len(text)]


@scenario(timeout=400)
def boot_branches(t):
    serve(t)
    vm = t.boot(nics=[Nic(mac=mac(i)) for i in range(len(CASES))], memory=768)
    vm.expect("Press Ctrl-B for the Zuvo command line...", timeout=400)
    vm.send(CTRL_B)
    vm.expect("Zuvo> ", timeout=60)
    vm.send(" ".join(["autoboot"] + [f"net{i}" for i in range(len(CASES))]) + "\r",
            per_char_delay=0.02)
    last = len(CASES) - 1
    vm.expect(f"Configuring (net{last} {mac(last)})", timeout=600)
    vm.expect("Zuvo> ", timeout=240)
    text = vm.text
    got = {tag: section(text, i) for i, (tag, _) in enumerate(CASES)}

    # The menu cannot be shown: its item's boot server is sought, and with
    # none answering the offer's own file is booted.
    s = got["menu"]
    order = ["Booting from PXE menu\n", "PXEBS (net0 type 32768)",
             "Could not discover boot server on net0: ", "Filename: hello.efi",
             "zuvo-e2e-hello: started"]
    at = [s.find(x) for x in order]
    assert -1 not in at and at == sorted(at), (at, s)

    s = got["bypass"]
    assert "Booting from PXE menu" not in s and "Filename: hello.efi" in s, s
    assert HELLO.search(s), s

    s = got["nothing"]
    assert "Nothing to boot: No such file or directory" in s, s

    # The image returns, then the SAN boot with the SAN file name is tried
    # and fails on the blank disk; the drive is let go.
    s = got["sanafter"]
    order = [f"Root path: {DISK}", "SAN filename: \\EFI\\san.efi", "Registered SAN device 0x80",
             "zuvo-e2e-hello: started", "Booting \\EFI\\san.efi from SAN device 0x80",
             "Boot from SAN device 0x80 failed: ", "Unregistered SAN device 0x80"]
    at = [s.find(x) for x in order]
    assert -1 not in at and at == sorted(at), (at, s)

    s = got["skipsan"]
    assert HELLO.search(s) and "Skipping boot from SAN device 0x80" in s, s
    assert "Booting from SAN device" not in s and "Unregistered SAN device 0x80" in s, s

    s = got["unsupported"]
    assert "Root path: nosuch:thing" in s and "Ignoring unsupported root path" in s, s
    assert HELLO.search(s) and "SAN device" not in s, s

    # A root path alone is hooked and booted from, without a file name.
    s = got["rootonly"]
    assert "Filename:" not in s and "Registered SAN device 0x80" in s, s
    assert "Booting from SAN device 0x80" in s and "Boot from SAN device 0x80 failed" in s, s
    assert "Unregistered SAN device 0x80" in s, s
