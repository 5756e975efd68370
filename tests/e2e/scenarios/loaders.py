"""Standard UEFI network loaders on what zuvo serves them: Debian's netboot
tree (its signed shim, signed GRUB, kernel and installer initrd, from the
debian-installer netboot package that scripts/setup unpacks into
.deps/netboot) served unchanged by dnsmasq's TFTP.
- shim, then GRUB: zuvo boots shim, shim fetches GRUB through zuvo's PXE
  Base Code (its read must give back the file's exact size), GRUB takes
  its network set-up from the boot device, loads its configuration over
  TFTP, shows its menu, and boots the installer's kernel and initrd over
  its own TFTP on zuvo's Simple Network.
- GRUB chained straight from zuvo: its prefix is the TFTP server, not a
  disk.
- The kernel's own EFI stub started by zuvo reads its initrd from zuvo's
  image file system, by name and as "initrd.magic"."""

import os
import re

from harness import ROOT, Nic, scenario

TREE = os.path.join(ROOT, ".deps", "netboot")
DI = "debian-installer/amd64"
SERVER = "192.0.2.1"
MAC = "52:54:00:5a:38:01"


def serve_tree(t, boot_file):
    if not os.path.isfile(os.path.join(TREE, ".ok")):
        raise RuntimeError(f"{TREE} missing (scripts/setup)")
    t.addr(f"{SERVER}/24")
    return t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
                     "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
                     "dhcp-leasefile={dir}/dnsmasq.leases\n"
                     f"dhcp-boot={boot_file}\n"
                     f"enable-tftp\ntftp-root={TREE}\n"
                     "log-facility=-\nlog-dhcp\n")


def shell(t, boot_file, memory=1024):
    """A VM at zuvo's shell with its lease."""
    serve_tree(t, boot_file)
    vm = t.boot(nics=[Nic(mac=MAC)], memory=memory)
    vm.shell(dhcp=True)
    return vm


@scenario(timeout=900)
def debian_netboot_shim_grub(t):
    dnsmasq = serve_tree(t, f"{DI}/bootnetx64.efi")
    vm = t.boot(nics=[Nic(mac=MAC)], memory=1536)
    vm.expect("Try to boot (a)ll network adapters in turn", timeout=240)
    vm.send("a")
    dnsmasq.wait_log(f"{DI}/bootnetx64.efi to 192.0.2.", timeout=240)
    dnsmasq.wait_log(f"{DI}/grubx64.efi to 192.0.2.", timeout=240)
    dnsmasq.wait_log(f"{DI}/grub/grub.cfg to 192.0.2.", timeout=240)
    vm.expect("Install", timeout=240)
    # The menu's first entry, with the serial console added to its kernel
    # line so that the kernel and the installer can be seen: edit it, go
    # down to its kernel line (after "setparams", a blank line and "set"),
    # append, boot.
    vm.send("e")
    vm.expect("initrd.gz", timeout=60)
    vm.send("\x0e" * 3 + "\x05")
    vm.send(" console=ttyS0", per_char_delay=0.05)
    vm.send("\x18")
    dnsmasq.wait_log(f"{DI}/linux to 192.0.2.", timeout=300)
    dnsmasq.wait_log(f"{DI}/initrd.gz to 192.0.2.", timeout=300)
    # The kernel's quiet log stays off the console; the installer's first
    # question is what shows that kernel and initrd came up.
    vm.expect("Choose the language to be used for the installation process", timeout=600)


@scenario(timeout=400)
def debian_grub_from_zuvo(t):
    vm = shell(t, f"{DI}/grubx64.efi")
    vm.send(f"chain tftp://{SERVER}/{DI}/grubx64.efi\r", per_char_delay=0.02)
    vm.expect("*Install", timeout=240)
    vm.send("c")
    vm.expect("grub>", timeout=60)
    vm.send("echo cmdpath=$cmdpath root=$root\r", per_char_delay=0.05)
    vm.expect(f"cmdpath=(tftp,{SERVER}){DI} root=tftp,{SERVER}", timeout=60)
    vm.send("net_ls_addr\r", per_char_delay=0.05)
    vm.expect(re.compile(r"efinet\d+ 52:54:00:5a:38:01 192\.0\.2\.1\d\d"), timeout=60)
    vm.send("ls\r", per_char_delay=0.05)
    m = vm.expect(re.compile(r"\(memdisk\)[^\n]*"), timeout=60)
    assert "(hd0)" not in m.group(0) or "(hd0,msdos1)" in m.group(0), m.group(0)


def stub_initrd(t, initrd_name):
    vm = shell(t, f"{DI}/linux")
    vm.send(f"imgfetch tftp://{SERVER}/{DI}/initrd.gz\r", per_char_delay=0.02)
    vm.expect(re.compile(r"initrd\.gz\.\.\.[^\n]* ok"), timeout=300)
    vm.expect("Zuvo> ", timeout=30)
    vm.send(f"chain tftp://{SERVER}/{DI}/linux initrd={initrd_name} console=ttyS0\r",
            per_char_delay=0.02)
    vm.expect("Linux version", timeout=300)
    vm.expect(re.compile(r"Unpacking initramfs|Trying to unpack rootfs"), timeout=300)
    vm.expect("Run /init as init process", timeout=300)


@scenario(timeout=600)
def linux_stub_initrd_by_name(t):
    stub_initrd(t, "initrd.gz")


@scenario(timeout=600)
def linux_stub_initrd_magic(t):
    stub_initrd(t, "initrd.magic")
