"""zuvo.efi under QEMU and OVMF, software emulated, in a test network."""

import glob
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import time

from . import ovmf
from .console import Console, SerialPipes
from .netns import stop_pid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
QEMU_PREFIX = os.path.join(ROOT, ".deps", "qemu")
QEMU = os.path.join(QEMU_PREFIX, "usr", "bin", "qemu-system-x86_64")
QEMU_DATA = os.path.join(QEMU_PREFIX, "usr", "share", "qemu")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
ZUVO_EFI = os.path.join(ROOT, "build", "zuvo.efi")

# Option ROM images QEMU would load for a NIC given no romfile=. None may
# exist in the QEMU tree (scripts/setup removes their links).
NIC_ROM_GLOBS = ("pxe-*.rom", "efi-*.rom", "*.efirom")


def check_no_nic_roms():
    found = [p for g in NIC_ROM_GLOBS for p in glob.glob(os.path.join(QEMU_DATA, g))]
    if found:
        raise RuntimeError(f"NIC option ROMs present in {QEMU_DATA}: {found}")


# A PCI device's option ROM is a RAM block named "<pci address>/<device>.rom".
_PCI_ROM_BLOCK = re.compile(r"\b[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]/\S+\.rom\b")


class Nic:
    """One emulated NIC: model (QEMU device name), the bridge its tap joins,
    and its MAC address. ISA models ("..._isa") have no option ROM and so no
    romfile= property."""

    def __init__(self, model="virtio-net-pci", bridge="br0", mac=None, props=None):
        self.model = model
        self.bridge = bridge
        self.mac = mac
        self.props = props or {}

    @property
    def isa(self):
        return self.model.endswith("_isa")

    @classmethod
    def of(cls, desc):
        if isinstance(desc, Nic):
            return desc
        if isinstance(desc, str):
            return cls(desc)
        return cls(**desc)


class VM:
    def __init__(self, net, directory, efi=None, nics=("virtio-net-pci",), memory=512,
                 esp_files=None, extra_args=(), fatal=ovmf.FATAL, machine="q35"):
        self.net = net
        self.dir = directory
        self.nics = [Nic.of(n) for n in nics]
        efi = efi or ZUVO_EFI
        if not os.path.isfile(efi):
            raise RuntimeError(f"{efi} not found (make efi)")
        check_no_nic_roms()

        esp = os.path.join(directory, "esp")
        shutil.rmtree(esp, ignore_errors=True)
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        shutil.copyfile(efi, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        for rel, content in (esp_files or {}).items():
            path = os.path.join(esp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        vars_fd = os.path.join(directory, "vars.fd")
        shutil.copyfile(OVMF_VARS, vars_fd)

        self.qmp_sock = os.path.join(directory, "qmp.sock")
        if os.path.exists(self.qmp_sock):
            os.unlink(self.qmp_sock)
        # Output the harness has not read yet waits in the pipe (console.py).
        self.serial = SerialPipes(os.path.join(directory, "serial"))

        args = [
            QEMU, "-L", QEMU_DATA,
            "-machine", f"{machine},accel=tcg", "-m", str(memory), "-smp", "1",
            "-nodefaults", "-vga", "none", "-display", "none", "-no-reboot",
            *self.serial.qemu_args("ser0"),
            "-serial", "chardev:ser0",
            "-debugcon", f"file:{os.path.join(directory, 'debugcon.log')}",
            "-global", "isa-debugcon.iobase=0x402",
            "-qmp", f"unix:{self.qmp_sock},server=on,wait=off",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_fd}",
        ]
        # A guest kernel given with -kernel boots first by itself: no ESP.
        if "-kernel" not in extra_args:
            args += ["-drive", f"file=fat:rw:{esp},format=raw,if=none,id=esp",
                     "-device", "virtio-blk-pci,drive=esp,bootindex=0"]
        for i, nic in enumerate(self.nics):
            tap = net.tap(nic.bridge)
            nic.tap = tap
            nic.mac = nic.mac or f"52:54:00:12:34:{0x56 + i:02x}"
            props = "".join(f",{k}={v}" for k, v in nic.props.items())
            rom = "" if nic.isa else "romfile=,"
            args += ["-netdev", f"tap,id=n{i},ifname={tap},script=no,downscript=no",
                     "-device", f"{nic.model},netdev=n{i},id=nic{i},mac={nic.mac},"
                                f"{rom}bootindex={i + 1}{props}"]
        args += list(extra_args)
        for prev, a in zip(args, args[1:]):
            if (prev == "-device" and "netdev=" in a and "romfile=," not in a + ","
                    and not Nic(a.split(",")[0]).isa):
                raise RuntimeError(f"NIC without empty romfile=: {a}")
        self.args = args
        with open(os.path.join(directory, "qemu.cmd"), "w") as f:
            f.write(shlex.join(net.argv(*args)) + "\n")

        self._log = open(os.path.join(directory, "qemu.log"), "wb")
        self.popen = subprocess.Popen(net.argv(*args), stdin=subprocess.DEVNULL,
                                      stdout=self._log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        self.pid = self.popen.pid
        try:
            self.console = Console(self.serial, os.path.join(directory, "serial.log"),
                                   os.path.join(directory, "serial.txt"), fatal=fatal,
                                   alive=lambda: self.popen.poll() is None)
            roms = self.pci_option_roms()
            if roms:
                raise RuntimeError(f"PCI option ROMs loaded: {roms}")
        except BaseException as e:
            self.stop()
            with open(os.path.join(directory, "qemu.log"), errors="replace") as f:
                log = f.read().strip()
            if log and isinstance(e, Exception):
                raise RuntimeError(f"{e}; qemu.log: {log[-1500:]}") from e
            raise

    # Console

    def expect(self, pattern, timeout=60):
        return self.console.expect(pattern, timeout)

    def expect_any(self, patterns, timeout=60):
        return self.console.expect_any(patterns, timeout)

    def seen(self, pattern):
        return self.console.seen(pattern)

    def send(self, data, per_char_delay=0.0):
        self.console.send(data, per_char_delay)

    @property
    def text(self):
        return self.console.text

    def shell(self, dhcp=False, timeout=240):
        """Press Ctrl-B at zuvo's start-up prompt and wait for its shell;
        with dhcp, configure the interfaces there and wait for the prompt
        after the lease."""
        self.expect("Press Ctrl-B for the Zuvo command line...", timeout=timeout)
        self.send("\x02")
        self.expect("Zuvo> ", timeout=30)
        if dhcp:
            self.send("dhcp\r")
            self.expect(re.compile(r"Configuring \(net0 [0-9a-f:]+\)\.\.\.[.]* ok"), timeout=120)
            self.expect("Zuvo> ", timeout=30)

    # Machine

    def qmp(self, command, **arguments):
        """Run one QMP command (e.g. "set_link", name="nic0", up=False)."""
        deadline = time.monotonic() + 10
        while True:  # QEMU opens the QMP socket after the serial one
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.qmp_sock)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > deadline or self.popen.poll() is not None:
                    raise RuntimeError("QMP socket not available")
                time.sleep(0.02)
        with s:
            s.settimeout(10)
            f = s.makefile("rw")
            json.loads(f.readline())
            for cmd in ({"execute": "qmp_capabilities"},
                        {"execute": command, "arguments": arguments}):
                f.write(json.dumps(cmd) + "\n")
                f.flush()
                while True:
                    reply = json.loads(f.readline())
                    if "return" in reply or "error" in reply:
                        break
                if "error" in reply:
                    raise RuntimeError(f"QMP {command}: {reply['error']}")
            return reply["return"]

    def pci_option_roms(self):
        """Names of the PCI option ROMs QEMU has loaded (none, normally)."""
        blocks = self.qmp("human-monitor-command", **{"command-line": "info ramblock"})
        return _PCI_ROM_BLOCK.findall(blocks)

    def wait_exit(self, timeout=60):
        """Wait for QEMU to end by itself (guest reset or power-off with
        -no-reboot); return its exit status."""
        return self.popen.wait(timeout)

    def stop(self):
        if self.popen.poll() is None:
            stop_pid(self.pid)
        self.popen.poll()
        if hasattr(self, "console"):
            self.console.close()
        elif hasattr(self, "serial"):
            self.serial.close()
        self._log.close()
