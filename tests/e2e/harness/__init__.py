"""End-to-end test harness for zuvo.efi.

A scenario is a function taking a Context, registered with @scenario:

    from harness import scenario, ovmf

    @scenario(timeout=120)
    def boot_exit(t):
        vm = t.boot()
        vm.expect("Zuvo initialising devices... ok")
        vm.expect(ovmf.SETUP_MENU)

Each scenario runs in its own process with its own network namespace; its
logs stay in .e2e/<name>/.
"""

import importlib.util
import os
import re
import sys
import time

from . import ovmf
from .console import Closed, ConsoleError, Crashed, ExpectTimeout, strip_escapes
from .netns import Network
from .vm import ROOT, VM, ZUVO_EFI, Nic

__all__ = ["scenario", "ovmf", "Context", "Nic", "CTRL_B", "ROOT", "ZUVO_EFI", "BUILD",
           "Skip", "ConsoleError", "ExpectTimeout", "Crashed", "Closed", "strip_escapes"]

BUILD = os.path.join(ROOT, "build")


class Skip(Exception):
    """Raised by a scenario that cannot run yet; reported as SKIP with the
    message, counted neither as passed nor as failed."""

CTRL_B = "\x02"

SCENARIOS = {}


class Scenario:
    def __init__(self, name, fn, timeout, source):
        self.name = name
        self.fn = fn
        self.timeout = timeout
        self.source = source


def scenario(fn=None, *, name=None, timeout=120):
    """Register a scenario. timeout bounds the whole scenario in seconds."""
    def register(f):
        n = name or f.__name__
        if not re.fullmatch(r"[a-z0-9_]+", n):
            raise ValueError(f"scenario name {n!r}: use [a-z0-9_]")
        if n in SCENARIOS:
            raise ValueError(f"scenario {n} defined twice")
        SCENARIOS[n] = Scenario(n, f, timeout, f.__code__.co_filename)
        return f
    return register(fn) if fn is not None else register


def discover(directory=None):
    """Import every scenarios/*.py (not starting with "_"). Each is the
    module scenarios.<name>, so that one scenario file can import helpers
    from another ("from scenarios.boot_servers import dhcpd")
    without its scenarios being registered twice."""
    directory = directory or os.path.join(os.path.dirname(__file__), "..", "scenarios")
    for fname in sorted(os.listdir(directory)):
        if fname.endswith(".py") and not fname.startswith("_"):
            name = f"scenarios.{fname[:-3]}"
            if name in sys.modules:
                continue  # imported by a scenario loaded before it
            path = os.path.join(directory, fname)
            module_spec = importlib.util.spec_from_file_location(name, path)
            mod = importlib.util.module_from_spec(module_spec)
            sys.modules[name] = mod
            try:
                module_spec.loader.exec_module(mod)
            except BaseException:
                del sys.modules[name]
                raise
    return SCENARIOS


class Context:
    """What a scenario works with: its directory, its network and its VMs.

    t.dir                 log directory .e2e/<name>/
    t.net                 the Network (namespace t.net.ns, bridge "br0")
    t.addr(cidr, dev)     address on a bridge of the test network
    t.bridge(name)        another bridge (separate segment)
    t.peer(name, argv, files={...})  start a server in the namespace
    t.dnsmasq(conf)       dnsmasq with that configuration, listening for DHCP
    t.nginx(address)      nginx serving the scenario's www/ directory over HTTP
    t.http_peer(address, port, base)  the scripted HTTP server of http_peer.py
    t.sh(*cmd)            run a command in the namespace, return stdout
    t.boot(nics=[...])    start QEMU+OVMF with zuvo.efi; returns a VM
    t.log(msg)            note a line in harness.log
    """

    def __init__(self, name, directory, ns_name):
        self.name = name
        self.dir = directory
        self.vms = []
        self.net = None
        self._log = open(os.path.join(directory, "harness.log"), "a")
        self._t0 = time.monotonic()
        self.net = Network(ns_name, directory)

    def log(self, msg):
        self._log.write(f"[{time.monotonic() - self._t0:7.2f}] {msg}\n")
        self._log.flush()

    def addr(self, cidr, dev="br0"):
        self.net.addr(cidr, dev)

    def bridge(self, name):
        return self.net.bridge(name)

    def sh(self, *cmd, **kw):
        return self.net.sh(*cmd, **kw)

    def peer(self, name, argv, files=None, env=None):
        self.log(f"peer {name}: {' '.join(map(str, argv))}")
        return self.net.peer(name, argv, files=files, env=env)

    def wait_listening(self, port, proto="tcp", timeout=10, peer=None):
        self.net.wait_listening(port, proto, timeout, peer)

    def dnsmasq(self, conf, port=67):
        """dnsmasq in the foreground with conf as its dnsmasq.conf ("{dir}"
        replaced); returns its peer once it listens on UDP `port` (67 for
        DHCP; 547 for DHCPv6 alone, 69 for TFTP alone)."""
        d = self.peer("dnsmasq", ["dnsmasq", "--keep-in-foreground",
                                  "--conf-file={dir}/dnsmasq.conf",
                                  "--pid-file={dir}/dnsmasq.daemon.pid"],
                      files={"dnsmasq.conf": conf})
        self.wait_listening(port, "udp", peer=d)
        return d

    def nginx(self, address, server_conf=""):
        """nginx on address port 80 serving {dir}/www, its logs in the
        scenario directory (access log nginx.access.log), with server_conf
        added to its server block; returns its peer once it listens."""
        conf = ("daemon off;\nuser root;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
                "error_log {dir}/nginx.error.log;\nevents {}\n"
                "http {\n  access_log {dir}/nginx.access.log;\n"
                "  client_body_temp_path {dir}/nginx-body;\n  proxy_temp_path {dir}/nginx-proxy;\n"
                "  fastcgi_temp_path {dir}/nginx-fcgi;\n  uwsgi_temp_path {dir}/nginx-uwsgi;\n"
                "  scgi_temp_path {dir}/nginx-scgi;\n  default_type application/octet-stream;\n"
                f"  server {{ listen {address}:80; root {{dir}}/www; {server_conf} }}\n}}\n")
        n = self.peer("nginx", ["nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"],
                      files={"nginx.conf": conf})
        self.wait_listening(80, "tcp", peer=n)
        return n

    def http_peer(self, address, port, redirect_base):
        """The scripted HTTP server of http_peer.py on address and port,
        redirecting to redirect_base; returns its peer once it listens."""
        script = os.path.join(os.path.dirname(__file__), "http_peer.py")
        p = self.peer("http_peer", ["python3", "-u", script, address, port, redirect_base])
        self.wait_listening(port, "tcp", peer=p)
        return p

    def boot(self, nics=("virtio-net-pci",), efi=None, memory=512, esp_files=None,
             extra_args=(), fatal=ovmf.FATAL, machine="q35"):
        """Boot zuvo.efi (or efi) from an ESP on the QEMU machine type
        ("q35", or "pc" for a machine with an ISA bus); each NIC gets a tap
        on its bridge, bootindex 1, 2, ... and an empty romfile= (PCI NICs).
        A second VM in the same scenario gets its own subdirectory."""
        d = self.dir if not self.vms else os.path.join(self.dir, f"vm{len(self.vms)}")
        os.makedirs(d, exist_ok=True)
        self.log(f"boot {efi or ZUVO_EFI} nics={[Nic.of(n).model for n in nics]} in {d}")
        vm = VM(self.net, d, efi=efi, nics=nics, memory=memory, esp_files=esp_files,
                extra_args=extra_args, fatal=fatal, machine=machine)
        self.vms.append(vm)
        return vm

    def close(self):
        for vm in reversed(self.vms):
            try:
                vm.stop()
            except Exception as e:  # keep cleaning up
                self.log(f"stopping VM: {e!r}")
        if self.net is not None:
            self.net.close()
        self.log("cleaned up")
        self._log.close()
