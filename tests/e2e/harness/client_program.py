"""The project's e2e client program (tests/e2e/programs/client.cpp) as the
scenarios that boot it read it: its image, its lines and the hash its
checks print."""

import os
import re
import time

from .vm import ROOT

CLIENT_EFI = os.path.join(ROOT, "build", "efi", "e2e-client.efi")


def fnv(data):
    """FNV-1a over data, as the client computes it."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return f"{h:08x}"


def pattern(n, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(n))


class ClientLines:
    """The client's lines, read from the VM's debug port log (the serial
    console may drop bytes under load; the debug port does not)."""

    def __init__(self, vm):
        self.vm = vm
        self.path = os.path.join(vm.dir, "debugcon.log")
        self.seen = 0

    def __call__(self, check, timeout=120):
        """The next line for one check, as a dict of its key=value pairs."""
        rx = re.compile(rf"zuvo-e2e-client: {re.escape(check)}: ([^\n]*)\n")
        deadline = time.monotonic() + timeout
        while True:
            with open(self.path, errors="replace") as f:
                text = f.read()
            m = rx.search(text, self.seen)
            if m:
                self.seen = m.end()
                break
            fatal = self.vm.console.fatal.search(self.vm.text)
            if fatal:
                raise AssertionError(f"crash while waiting for {check}: {fatal.group(0)}")
            if self.vm.popen.poll() is not None:
                raise AssertionError(f"VM gone while waiting for {check}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no client line {check!r} within {timeout} s")
            time.sleep(0.1)
        kv = dict(kv.split("=", 1) for kv in m.group(1).split() if "=" in kv)
        # Every service gave the program back its own task priority level.
        assert kv.pop("tpl") == "4", m.group(0)
        return kv
