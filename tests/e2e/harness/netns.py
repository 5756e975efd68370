"""A closed test network: one network namespace with bridges, tap devices,
addresses and peer processes. Nothing in it has a route anywhere else."""

import os
import signal
import subprocess
import time


def run(argv, check=True, input=None, timeout=30):
    """Run a command on the host; return its stdout as text."""
    p = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
    return p.stdout


def stop_pid(pid, grace=3.0):
    """End one process by pid: SIGTERM, then SIGKILL after grace seconds.
    Works for children (reaped by the caller's Popen) and non-children."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    except ProcessLookupError:
        pass


def namespace_pids(ns):
    out = run(["ip", "netns", "pids", ns], check=False)
    return [int(x) for x in out.split()]


def remove_namespace(ns):
    """End every process still inside ns (by pid) and delete it."""
    for pid in namespace_pids(ns):
        stop_pid(pid, grace=1.0)
    run(["ip", "netns", "del", ns], check=False)


class Peer:
    """A server process running inside the namespace, in the foreground
    (no daemonising), with its log in the scenario directory."""

    def __init__(self, name, popen, log_path, pid_path):
        self.name = name
        self.popen = popen
        self.pid = popen.pid
        self.log_path = log_path
        self.pid_path = pid_path

    def alive(self):
        return self.popen.poll() is None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=10):
        """Wait until the peer's log contains text; return the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log:
                return log
            if not self.alive():
                raise RuntimeError(f"peer {self.name} exited: {log[-2000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"peer {self.name}: no {text!r} in its log after {timeout} s")
            time.sleep(0.05)

    def stop(self):
        if self.popen.poll() is None:
            stop_pid(self.pid)
        self.popen.poll()


class Network:
    def __init__(self, name, directory):
        self.ns = name
        self.dir = directory
        self.bridges = []
        self.taps = []
        self.peers = []
        run(["ip", "netns", "add", name])
        self.sh("ip", "link", "set", "lo", "up")
        # No forwarding: the namespace is a single link-layer segment per bridge.
        self.sysctl("net.ipv4.ip_forward", 0)
        self.sysctl("net.ipv6.conf.all.forwarding", 0)
        self.bridge("br0")

    # Commands inside the namespace

    def argv(self, *cmd):
        return ["ip", "netns", "exec", self.ns, *cmd]

    def sh(self, *cmd, check=True, input=None, timeout=30):
        """Run a command inside the namespace; return its stdout."""
        return run(self.argv(*map(str, cmd)), check=check, input=input, timeout=timeout)

    def sysctl(self, key, value):
        self.sh("sysctl", "-q", "-w", f"{key}={value}")

    # Links

    def bridge(self, name):
        """Create a bridge that forwards at once (no STP, no multicast
        snooping, so multicast reaches every port)."""
        if name in self.bridges:
            return name
        self.sh("ip", "link", "add", name, "type", "bridge",
                "stp_state", "0", "forward_delay", "0", "mcast_snooping", "0")
        self.sysctl(f"net.ipv6.conf.{name}.accept_dad", 0)
        self.sh("ip", "link", "set", name, "up")
        self.bridges.append(name)
        return name

    def tap(self, bridge="br0"):
        """Create the next tap device (tap0, tap1, ...) on bridge."""
        self.bridge(bridge)
        name = f"tap{len(self.taps)}"
        self.sh("ip", "tuntap", "add", "dev", name, "mode", "tap")
        self.sh("ip", "link", "set", name, "master", bridge)
        self.sh("ip", "link", "set", name, "up")
        self.taps.append(name)
        return name

    def addr(self, cidr, dev="br0"):
        """Give dev an address, e.g. "192.0.2.1/24" or "fd00::1/64"
        (IPv6 without duplicate address detection, usable at once)."""
        extra = ["nodad"] if ":" in cidr else []
        self.sh("ip", "addr", "add", cidr, "dev", dev, *extra)

    # Peers

    def peer(self, name, argv, files=None, env=None):
        """Start a server in the namespace.

        files maps file names to contents, written to the scenario directory
        first; "{dir}" in argv and in file contents is replaced by that
        directory. The process must stay in the foreground; its output goes
        to <name>.log, its pid to <name>.pid. It is ended by pid at the end.
        """
        d = self.dir
        for fname, content in (files or {}).items():
            path = os.path.join(d, fname)
            if isinstance(content, str):
                content = content.replace("{dir}", d).encode()
            with open(path, "wb") as f:
                f.write(content)
        argv = [str(a).replace("{dir}", d) for a in argv]
        log_path = os.path.join(d, f"{name}.log")
        pid_path = os.path.join(d, f"{name}.pid")
        log = open(log_path, "wb")
        with open(os.path.join(d, f"{name}.cmd"), "w") as f:
            f.write(" ".join(argv) + "\n")
        p = subprocess.Popen(self.argv(*argv), stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, cwd=d, start_new_session=True,
                             env=None if env is None else {**os.environ, **env})
        log.close()
        with open(pid_path, "w") as f:
            f.write(f"{p.pid}\n")
        peer = Peer(name, p, log_path, pid_path)
        self.peers.append(peer)
        return peer

    def listening(self, port, proto="tcp"):
        flag = {"tcp": "-t", "udp": "-u"}[proto]
        out = self.sh("ss", "-Hln", flag, check=False)
        return any(line.split()[3].rsplit(":", 1)[-1] == str(port)
                   for line in out.splitlines() if len(line.split()) > 3)

    def wait_listening(self, port, proto="tcp", timeout=10, peer=None):
        """Wait until something in the namespace listens on port."""
        deadline = time.monotonic() + timeout
        while not self.listening(port, proto):
            if peer is not None and not peer.alive():
                raise RuntimeError(f"peer {peer.name} exited: {peer.log()[-2000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on {proto} port {port} after {timeout} s")
            time.sleep(0.05)

    def close(self):
        for p in reversed(self.peers):
            p.stop()
        remove_namespace(self.ns)
