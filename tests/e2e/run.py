#!/usr/bin/env python3
"""Run zuvo's end-to-end scenarios under QEMU+OVMF, in parallel.

  run.py [-j N] [-k PATTERN]... [--list]

Each scenario runs in a child process of its own (run.py --child NAME), in a
network namespace of its own, and leaves its logs in .e2e/<name>/. The child
cleans up on success, failure, timeout and signals; the parent removes any
namespace a child could not (killed outright) and ends what runs in it.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
from harness import netns, ovmf  # noqa: E402

ROOT = harness.ROOT
OUT = os.path.join(ROOT, ".e2e")
NS_PREFIX = "zuvo-"


class Interrupted(BaseException):
    pass


class ScenarioTimeout(Exception):
    pass


def ns_name(name, pid):
    return f"{NS_PREFIX}{name}-{pid}"


# Child: one scenario

def run_child(name):
    scenarios = harness.discover()
    sc = scenarios[name]
    d = os.path.join(OUT, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    ns = ns_name(name, os.getpid())

    def on_signal(signum, frame):
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)  # one is enough; clean up undisturbed
        raise Interrupted(f"signal {signal.Signals(signum).name}")

    def on_alarm(signum, frame):
        raise ScenarioTimeout(f"scenario took longer than {sc.timeout} s")

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)

    t0 = time.monotonic()
    ctx = None
    error = None
    skipped = None
    try:
        signal.alarm(sc.timeout)
        ctx = harness.Context(name, d, ns)
        sc.fn(ctx)
        for vm in ctx.vms:
            m = vm.console.fatal.search(vm.text) if vm.console.fatal else None
            if m:
                raise harness.Crashed(f"crash on console: {m.group(0)!r}")
    except harness.Skip as e:
        skipped = str(e)
    except BaseException as e:  # report everything, including signals
        error = f"{type(e).__name__}: {e}"
        with open(os.path.join(d, "harness.log"), "a") as f:
            traceback.print_exc(file=f)
    finally:
        signal.alarm(0)
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if ctx is not None:
            try:
                ctx.close()
            except Exception as e:
                error = error or f"cleanup: {e!r}"
        if os.path.exists(f"/run/netns/{ns}"):
            netns.remove_namespace(ns)
    result = {"name": name, "ok": error is None, "error": error,
              "seconds": round(time.monotonic() - t0, 2)}
    if skipped is not None and error is None:
        result["skipped"] = skipped
    with open(os.path.join(d, "result.json"), "w") as f:
        json.dump(result, f)
    return 0 if error is None else 1


# Parent: many scenarios

def sweep_stale():
    """Remove namespaces left by earlier runs whose runner is gone."""
    if not os.path.isdir("/run/netns"):
        return
    for ns in os.listdir("/run/netns"):
        m = re.fullmatch(re.escape(NS_PREFIX) + r"[a-z0-9_]+-(\d+)", ns)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            netns.remove_namespace(ns)


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            text = [l.rstrip() for l in f.read().splitlines() if l.strip()]
    except FileNotFoundError:
        return []
    return text[-lines:]


class Runner:
    def __init__(self, scenarios, jobs):
        self.scenarios = scenarios
        self.jobs = jobs
        self.children = {}
        self.lock = threading.Lock()
        self.stopping = False
        self.results = []

    def one(self, sc):
        with self.lock:
            if self.stopping:
                return None
            p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", sc.name],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            self.children[p.pid] = p
        t0 = time.monotonic()
        try:
            out, _ = p.communicate(timeout=sc.timeout + 30)
        except subprocess.TimeoutExpired:
            p.terminate()
            try:
                out, _ = p.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
        with self.lock:
            del self.children[p.pid]
        ns = ns_name(sc.name, p.pid)
        if os.path.exists(f"/run/netns/{ns}"):
            netns.remove_namespace(ns)
        d = os.path.join(OUT, sc.name)
        try:
            with open(os.path.join(d, "result.json")) as f:
                r = json.load(f)
        except (FileNotFoundError, ValueError):
            r = {"name": sc.name, "ok": False, "seconds": round(time.monotonic() - t0, 2),
                 "error": f"runner exited {p.returncode} without a result"}
        r["output"] = out.decode(errors="replace")
        self.report(r)
        return r

    def report(self, r):
        rel = os.path.relpath(os.path.join(OUT, r["name"]), os.getcwd())
        verdict = "SKIP" if r.get("skipped") is not None else "PASS" if r["ok"] else "FAIL"
        lines = [f"{verdict} {r['name']} ({r['seconds']:.1f} s)"]
        if r.get("skipped") is not None:
            lines.append(f"    {r['skipped']}")
        if not r["ok"]:
            lines.append(f"    {r['error']}")
            serial = tail(os.path.join(OUT, r["name"], "serial.txt"))
            if serial:
                lines.append("    --- serial console (last lines) ---")
                lines += [f"    | {l}" for l in serial]
            if r["output"].strip():
                lines += [f"    ! {l}" for l in r["output"].strip().splitlines()[-20:]]
            lines.append(f"    logs: {rel}/")
        with self.lock:
            print("\n".join(lines), flush=True)
            self.results.append(r)

    def stop_children(self):
        with self.lock:
            self.stopping = True
            for p in list(self.children.values()):
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)

    def run(self):
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs)
        futures = [pool.submit(self.one, sc) for sc in self.scenarios]
        try:
            pending = set(futures)
            while pending:
                _, pending = concurrent.futures.wait(pending, timeout=0.5)
        except KeyboardInterrupt:
            print("e2e: interrupted, cleaning up", flush=True)
            self.stop_children()
            pool.shutdown(wait=True, cancel_futures=True)
            sweep_stale()
            return None
        pool.shutdown(wait=True)
        return self.results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("-k", dest="patterns", action="append", default=[],
                    help="run scenarios whose name matches this regex (repeatable)")
    ap.add_argument("--list", action="store_true", help="list scenarios and exit")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.child:
        return run_child(a.child)

    scenarios = list(harness.discover().values())
    if a.patterns:
        scenarios = [s for s in scenarios if any(re.search(p, s.name) for p in a.patterns)]
    if a.list:
        for s in scenarios:
            print(f"{s.name}  ({os.path.relpath(s.source, HERE)}, timeout {s.timeout} s)")
        return 0
    if not scenarios:
        print("e2e: no scenario matches", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("e2e: needs root (network namespaces, tap devices)", file=sys.stderr)
        return 2

    def on_term(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)

    os.makedirs(OUT, exist_ok=True)
    sweep_stale()
    t0 = time.monotonic()
    results = Runner(scenarios, max(1, a.jobs)).run()
    if results is None:
        return 130
    skipped = sum(r.get("skipped") is not None for r in results)
    passed = sum(r["ok"] for r in results) - skipped
    failed = len(results) - passed - skipped
    print(f"e2e: {len(results)} scenarios in {time.monotonic() - t0:.1f} s")
    print(f"e2e: {passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
