#!/usr/bin/env python3
"""Checks that no room of the source tree includes a header from a room above it.

Rooms, lowest first: core (with its subfolders), net (with transfer and
storage), the bus and device support, the user interface, the shell, the
firmware platform layer; the drivers sit beside the platform, over the bus.
A file that genuinely needs a higher room says why in a comment starting
with "Layering:" within its first 20 lines.
Exits 1 and lists each offending include otherwise.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Room -> rooms it may include (besides itself).
BELOW = {
    "core": set(),
    "net": {"core"},
    "infiniband": {"core", "net", "drivers/bus"},
    "wireless": {"core", "net", "drivers/bus"},
    "drivers/bus": {"core", "net"},
    "ui": {"core"},
    "shell": {"core", "net", "drivers/bus", "ui", "infiniband", "wireless"},
    "platform/uefi": {"core", "net", "drivers/bus", "ui", "shell"},
    "drivers/ethernet": {"core", "net", "drivers/bus"},
    "drivers/infiniband_hca": {"core", "net", "drivers/bus", "infiniband", "drivers/ethernet"},
    "drivers/wireless": {"core", "net", "drivers/bus", "wireless"},
}


def room(path):
    best = None
    for r in BELOW:
        if path == r or path.startswith(r + "/"):
            if best is None or len(r) > len(best):
                best = r
    return best


def main():
    bad = []
    for top in ("core", "net", "infiniband", "wireless", "drivers", "ui", "shell", "platform"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, ROOT)
                mine = room(rel)
                if mine is None:
                    continue
                with open(full, encoding="utf-8") as f:
                    lines = f.readlines()
                if any("Layering:" in line for line in lines[:20]):
                    continue
                for n, line in enumerate(lines, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    theirs = room(m.group(1))
                    if theirs is None or theirs == mine or theirs in BELOW[mine]:
                        continue
                    bad.append(f"{rel}:{n}: {mine} includes {m.group(1)} ({theirs})")
    for line in bad:
        print(line)
    print(f"layering: {len(bad)} upward include(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
