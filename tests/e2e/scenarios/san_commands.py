"""The SAN commands in the shell: after "dhcp", "sanhook" attaches a disk
image served by nginx over HTTP as drive 0x80 (installed as a firmware Block
I/O device, boot tables described), and "sanunhook" detaches it again; and
"sanboot" boots the test program from a FAT disk over HTTP through the
firmware's own partition and file-system drivers, which read the disk
through zuvo's Block I/O holding their callback-level lock."""

import os
import re
import struct

from harness import BUILD, CTRL_B, Nic, ovmf, scenario

MAC = "52:54:00:5a:00:15"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "
SERVER = "192.0.2.1"


def serve(t, disk_size, image=None):
    """dnsmasq giving an address; nginx serving a disk image (zero-filled
    unless given)."""
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "disk.img"), "wb") as f:
        f.write(image if image is not None else bytes(disk_size))
    conf = ("port=0\ninterface=br0\nbind-interfaces\n"
            "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
            "dhcp-leasefile={dir}/dnsmasq.leases\n"
            "log-facility=-\nlog-dhcp\n")
    t.dnsmasq(conf)
    t.nginx(SERVER)


def shell_with_lease(t):
    """Boot zuvo, open its shell at the Ctrl-B prompt and lease net0 there."""
    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.expect("Zuvo initialising devices... ok", timeout=180)
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    assert i == 0, "zuvo returned without offering the Ctrl-B prompt"
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send("dhcp net0\r")
    vm.expect(re.compile(r"Configuring \(net0 " + MAC + r"\)\.\.\.[.]* ok"), timeout=120)
    vm.expect(SHELL_PROMPT, timeout=30)
    return vm


@scenario(timeout=400)
def san_hook_unhook_http(t):
    serve(t, 1024 * 1024)
    vm = shell_with_lease(t)

    vm.send("sanhook --help\r")
    vm.expect("sanhook [-d|--drive <drive>] [-n|--no-describe] <root-path>", timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send(f"sanhook http://{SERVER}/disk.img\r")
    i, m = vm.expect_any([re.compile(r"Registered SAN device 0x80\s*\n"),
                          re.compile(r"Could not \S+ SAN device[^\n]*\n")], timeout=120)
    assert i == 0, f"sanhook failed: {m.group(0).strip()}"
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("sanunhook\r")
    vm.expect(re.compile(r"Unregistered SAN device 0x80\s*\n"), timeout=60)
    vm.expect(SHELL_PROMPT, timeout=30)
    t.log("SAN disk hooked over HTTP and unhooked")


HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[[^\]\n]*\]")


def fat16_image(files, sectors=32768):
    """A FAT16 volume without partition table (512-byte sectors, 2 KiB
    clusters), holding `files` {"DIR/DIR/NAME.EXT": bytes} in 8.3 names."""
    spc, reserved, fats, root_entries = 4, 4, 2, 512
    fat_sectors = 32
    root_sectors = root_entries * 32 // 512
    data_start = reserved + fats * fat_sectors + root_sectors
    cluster_size = spc * 512
    img = bytearray(sectors * 512)
    fat = [0xFFF8, 0xFFFF]

    def alloc(data):
        count = max(1, -(-len(data) // cluster_size))
        first = len(fat)
        for i in range(count):
            fat.append(first + i + 1 if i + 1 < count else 0xFFFF)
        off = (data_start + (first - 2) * spc) * 512
        img[off:off + len(data)] = data
        return first

    def entry(name, attr, cluster, size):
        if name in (".", ".."):
            short = name.ljust(11)
        else:
            base, _, ext = name.partition(".")
            short = base.ljust(8)[:8] + ext.ljust(3)[:3]
        return short.encode() + struct.pack(
            "<BBBHHHHHHHI", attr, 0, 0, 0, 0x21, 0x21, 0, 0, 0x21, cluster, size)

    def directory(tree, parent):
        """Writes the directory `tree` (name -> bytes or subtree); its
        cluster, or 0 for the root (parent None)."""
        cluster = 0 if parent is None else alloc(bytes(cluster_size))
        entries = []
        if parent is not None:
            entries += [entry(".", 0x10, cluster, 0), entry("..", 0x10, parent, 0)]
        for name, item in tree.items():
            if isinstance(item, dict):
                sub = directory(item, cluster)
                entries.append(entry(name, 0x10, sub, 0))
            else:
                entries.append(entry(name, 0x20, alloc(item), len(item)))
        raw = b"".join(entries)
        off = ((reserved + fats * fat_sectors) if parent is None
               else data_start + (cluster - 2) * spc) * 512
        img[off:off + len(raw)] = raw
        return cluster

    tree = {}
    for path, data in files.items():
        node = tree
        *dirs, leaf = path.split("/")
        for d in dirs:
            node = node.setdefault(d, {})
        node[leaf] = data
    directory(tree, None)

    boot = struct.pack("<3s8sHBHBHHBHHHII", b"\xeb\x3c\x90", b"ZUVOTEST", 512, spc, reserved,
                       fats, root_entries, sectors, 0xF8, fat_sectors, 63, 255, 0, 0)
    boot += struct.pack("<BBBI11s8s", 0x80, 0, 0x29, 0x5a55564f, b"ZUVOSAN    ", b"FAT16   ")
    img[0:len(boot)] = boot
    img[510:512] = b"\x55\xaa"
    table = struct.pack(f"<{len(fat)}H", *fat)
    assert len(table) <= fat_sectors * 512 and data_start + (len(fat) - 2) * spc <= sectors
    for i in range(fats):
        off = (reserved + i * fat_sectors) * 512
        img[off:off + len(table)] = table
    return bytes(img)


@scenario(timeout=400)
def san_boot_firmware_fs(t):
    if not os.path.isfile(HELLO_EFI):
        raise RuntimeError(f"{HELLO_EFI} not found (make efi)")
    with open(HELLO_EFI, "rb") as f:
        hello = f.read()
    serve(t, 0, fat16_image({"EFI/BOOT/BOOTX64.EFI": hello}))
    vm = shell_with_lease(t)

    # Not described: the boot tables have no model for an HTTP disk.
    vm.send(f"sanboot --no-describe http://{SERVER}/disk.img\r")
    i, m = vm.expect_any([re.compile(r"Booting from SAN device 0x80\s*\n"),
                          re.compile(r"Could not \S+ SAN device[^\n]*\n")], timeout=120)
    assert i == 0, f"sanboot failed: {m.group(0).strip()}"
    vm.expect(HELLO, timeout=120)
    vm.expect(SHELL_PROMPT, timeout=60)
    t.log("test program booted from a FAT disk over HTTP through the firmware's file system")
