#!/usr/bin/env python3
"""Checks that every fuzz target's parsers carry coverage instrumentation.

Usage: check_instrumented.py PARSERS TARGETS OBJECT...
PARSERS is tests/fuzz/parsers.txt (a target's name, then its sources), TARGETS
the fuzz build's list of target names, OBJECT the fuzz build's objects of the
firmware sources. An object compiled with coverage has the section of its
inline counters; one the ignore list left out has none. Exits 1 with a line
per fault: a target without a parsers line, a source without an object, or an
object without counters.
"""
import subprocess
import sys


def counters(obj):
    out = subprocess.run(["readelf", "-SW", obj], capture_output=True, text=True, check=True)
    return "__sancov_cntrs" in out.stdout


def main():
    parsers_path, targets_path, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    parsers = {}
    with open(parsers_path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words:
                parsers[words[0]] = words[1:]
    with open(targets_path) as f:
        targets = [t for t in f.read().split() if t]
    faults = []
    for target in targets:
        if target not in parsers:
            faults.append(f"{target}: no line in {parsers_path}")
    checked = {}
    for target, sources in sorted(parsers.items()):
        if target not in targets:
            faults.append(f"{target}: listed but no such target")
        for src in sources:
            found = [o for o in objects if o.endswith("/" + src + ".o")]
            if not found:
                faults.append(f"{target}: {src} has no object in the fuzz build")
                continue
            if src not in checked:
                checked[src] = counters(found[0])
            if not checked[src]:
                faults.append(f"{target}: {src} carries no coverage (tests/fuzz/coverage_ignore.txt)")
    for fault in faults:
        print(f"fuzz parsers: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
