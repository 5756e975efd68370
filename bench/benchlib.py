"""Shared set-up of the benchmarks under bench/: one network namespace with
nginx (HTTP) and dnsmasq (DHCP and TFTP) serving one payload file, and the
three kinds of client booted under QEMU+OVMF with the end-to-end harness
(tests/e2e/harness): zuvo.efi, OVMF's own network boot and GRUB.

Times are taken on the host: the harness's console reader thread wakes the
waiting expect() as soon as a line arrives, so time.time() right after it is
the arrival time of that line. nginx logs each request's end ($msec) and
duration ($request_time); tcpdump gives packet times on the same clock.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import CTRL_B, Nic, netns, ovmf  # noqa: E402,F401

OUT = os.path.join(ROOT, ".bench")
SERVER = "192.0.2.1"
PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "
MEMORY_MIB = 1024  # room for a 64 MiB image in every client
# NIC models that need more than a device on q35: an ISA card needs the
# i440fx "pc" machine (q35 has no ISA bus) and its I/O address and IRQ.
NIC_SETUP = {
    "ne2k_isa": {"machine": "pc", "props": {"iobase": "0x300", "irq": "9"}},
}
GRUB_MODULES = "net efinet http tftp time sleep chain echo normal configfile"
ATFTPD_PORT = 6969  # a second TFTP server beside dnsmasq's, when a benchmark asks for one
ATFTPD_NO_TSIZE_PORT = 6970  # atftpd again, answering no "tsize" (the size is never announced)


class RowFailed(Exception):
    """A row that cannot run; the message is the reason shown in the table."""


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# Builds

def build_zuvo(variant, source=ROOT):
    """Build zuvo.efi with the benchmark hooks from the tree at source (this
    one by default; another checkout gives a before-and-after comparison);
    variant "native" keeps the NIC drivers, "snp" leaves them out so the NIC
    goes through the firmware's Simple Network. Returns the path or raises
    RowFailed."""
    d = os.path.join(source, "build", f"bench-{variant}")
    args = ["cmake", "-S", source, "-B", d, "-G", "Ninja", "-DZUVO_TARGET=efi", "-DZUVO_BENCH=ON",
            f"-DZUVO_NO_NIC_DRIVERS={'ON' if variant == 'snp' else 'OFF'}",
            f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/efi-toolchain.cmake"]
    for cmd in (args, ["ninja", "-C", d]):
        p = subprocess.run(cmd, capture_output=True, text=True)
        if p.returncode != 0:
            raise RowFailed(f"zuvo build ({variant}) failed: {(p.stdout + p.stderr).strip()[-300:]}")
    return os.path.join(d, "zuvo.efi")


def build_grub(directory, script):
    """A standalone GRUB EFI image whose embedded grub.cfg is script."""
    exe = shutil.which("grub-mkstandalone")
    if not exe or not os.path.isdir("/usr/lib/grub/x86_64-efi"):
        raise RowFailed("grub-mkstandalone or grub-efi-amd64-bin not installed (scripts/setup)")
    cfg = os.path.join(directory, "grub-embedded.cfg")
    with open(cfg, "w") as f:
        f.write(script)
    out = os.path.join(directory, "grub.efi")
    p = subprocess.run([exe, "-O", "x86_64-efi", "-o", out, f"--modules={GRUB_MODULES}",
                        "--locales=", "--fonts=", "--themes=",
                        f"boot/grub/grub.cfg={cfg}"], capture_output=True, text=True)
    if p.returncode != 0:
        raise RowFailed(f"grub-mkstandalone failed: {p.stderr.strip()[-300:]}")
    return out


def not_an_image(directory):
    """A BOOTX64.EFI the firmware refuses to load, so that it goes on to its
    own network boot on the NIC (the next boot option)."""
    path = os.path.join(directory, "not-an-image.efi")
    with open(path, "wb") as f:
        f.write(b"no image here\n")
    return path


# The test network

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx.error.log info;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    log_format bench '$msec $request_time $status $body_bytes_sent $remote_addr "$request"';
    access_log {dir}/nginx.access.log bench;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    client_body_temp_path {dir}/nginx-tmp;
    proxy_temp_path {dir}/nginx-tmp;
    fastcgi_temp_path {dir}/nginx-tmp;
    uwsgi_temp_path {dir}/nginx-tmp;
    scgi_temp_path {dir}/nginx-tmp;
    server {
        listen 192.0.2.1:80;
        root {dir}/srv;
        # The same files without a Content-Length: an inert substitution
        # makes nginx send them chunked.
        location /chunked/ {
            alias {dir}/srv/;
            sub_filter_types *;
            sub_filter "zuvo-bench:never-in-the-payload" "";
        }
    }
}
"""


class Bench:
    """One namespace, one nginx, one dnsmasq for a whole benchmark run."""

    def __init__(self, name, file_mib, dnsmasq_extra="", zuvo_http_tag=None, loss_percent=0,
                 atftpd=False, atftpd_no_tsize=False):
        self.name = name
        self.transfer_timeout = 900  # seconds a row's transfer may take
        self.dir = os.path.join(OUT, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "srv"))
        os.makedirs(os.path.join(self.dir, "nginx-tmp"))
        # The end-to-end runner's stale-namespace sweep recognises this name.
        self.ctx = harness.Context(name, self.dir, f"zuvo-{name}-{os.getpid()}")
        self.file = "bench.efi"
        self.size = file_mib << 20
        with open(os.path.join(self.dir, "srv", self.file), "wb") as f:
            for _ in range(file_mib):
                f.write(os.urandom(1 << 20))
        self.ctx.addr(f"{SERVER}/24")
        self.loss_percent = loss_percent
        if loss_percent:
            # Datagrams to and from the servers dropped at random, each way.
            rule = f"meta l4proto {{ tcp, udp }} numgen random mod 100 < {loss_percent} counter drop"
            self.ctx.sh("nft", "-f", "-", input=(
                "table inet zuvo_bench_loss {\n"
                f"  chain in {{ type filter hook input priority 0; {rule}; }}\n"
                f"  chain out {{ type filter hook output priority 0; {rule}; }}\n"
                "}\n"))
        self.nginx = self.ctx.peer("nginx", ["nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"],
                                   files={"nginx.conf": NGINX_CONF})
        self.ctx.wait_listening(80, peer=self.nginx)
        conf = ("port=0\n"
                "interface=br0\nbind-interfaces\n"
                "dhcp-range=192.0.2.100,192.0.2.199,1h\n"
                "dhcp-leasefile={dir}/dnsmasq.leases\n"
                "dhcp-authoritative\n"
                # No address probe before an offer: it would add 3 s to every
                # client's lease and hide the clients' own waits.
                "no-ping\n"
                "enable-tftp\ntftp-root={dir}/srv\n"
                "log-facility=-\nlog-dhcp\n"
                # The firmware's HTTP boot asks with vendor class "HTTPClient"
                # and takes a URL as its boot file; everyone else gets the
                # plain TFTP file name (below).
                "dhcp-vendorclass=set:httpboot,HTTPClient\n"
                "dhcp-option-force=tag:httpboot,60,HTTPClient\n"
                f"dhcp-boot=tag:httpboot,http://{SERVER}/{self.file}\n" + dnsmasq_extra)
        # Clients tagged zuvo_http_tag (by the caller's dhcp-host lines) get
        # the URL as well; everyone else the plain TFTP file name.
        if zuvo_http_tag:
            conf += (f"dhcp-boot=tag:{zuvo_http_tag},http://{SERVER}/{self.file}\n"
                     f"dhcp-boot=tag:!httpboot,tag:!{zuvo_http_tag},{self.file},,{SERVER}\n")
        else:
            conf += f"dhcp-boot=tag:!httpboot,{self.file},,{SERVER}\n"
        self.dnsmasq = self.ctx.peer("dnsmasq", ["dnsmasq", "--keep-in-foreground",
                                                 "--conf-file={dir}/dnsmasq.conf",
                                                 "--pid-file={dir}/dnsmasq.daemon.pid"],
                                     files={"dnsmasq.conf": conf})
        self.ctx.wait_listening(67, "udp", peer=self.dnsmasq)
        self.ctx.wait_listening(69, "udp", peer=self.dnsmasq)
        if atftpd:
            # atftpd serves the same directory on its own port; it resends a
            # block when the client repeats its ACK, where dnsmasq waits for
            # its own timer.
            if not shutil.which("atftpd"):
                raise RuntimeError("atftpd not installed (scripts/setup)")
            os.chmod(os.path.join(self.dir, "srv"), 0o755)
            self.atftpd = self.ctx.peer("atftpd", [
                "atftpd", "--daemon", "--no-fork", "--user", "root.root", "--port", str(ATFTPD_PORT),
                "--bind-address", SERVER, "--no-multicast", "--logfile", "-", "--verbose=3",
                "{dir}/srv"])
            self.ctx.wait_listening(ATFTPD_PORT, "udp", peer=self.atftpd)
        if atftpd_no_tsize:
            # A server that never tells the file's size: the client's buffer
            # grows with the data.
            if not shutil.which("atftpd"):
                raise RuntimeError("atftpd not installed (scripts/setup)")
            os.chmod(os.path.join(self.dir, "srv"), 0o755)
            self.atftpd_no_tsize = self.ctx.peer("atftpd-no-tsize", [
                "atftpd", "--daemon", "--no-fork", "--user", "root.root", "--port",
                str(ATFTPD_NO_TSIZE_PORT), "--bind-address", SERVER, "--no-multicast", "--no-tsize",
                "--logfile", "-", "--verbose=3", "{dir}/srv"])
            self.ctx.wait_listening(ATFTPD_NO_TSIZE_PORT, "udp", peer=self.atftpd_no_tsize)
        # TFTP read requests, to report the block size each client asks for.
        self.rrq = self.ctx.peer("tcpdump-rrq", ["tcpdump", "-l", "-n", "-tt", "-i", "br0", "-X",
                                                 "udp", "dst", "port", "69", "or", "dst", "port",
                                                 str(ATFTPD_PORT), "or", "dst", "port",
                                                 str(ATFTPD_NO_TSIZE_PORT)])
        self.rrq.wait_log("listening on br0", timeout=10)

    def url(self, scheme, server=None):
        """The payload's URL; server "atftpd" gives the TFTP URL of atftpd's port,
        "atftpd-no-tsize" that of the atftpd that announces no size, and
        "nginx-chunked" the HTTP URL that nginx answers chunked."""
        port = {"atftpd": f":{ATFTPD_PORT}", "atftpd-no-tsize": f":{ATFTPD_NO_TSIZE_PORT}"}.get(server, "")
        path = "chunked/" if server == "nginx-chunked" else ""
        return f"{scheme}://{SERVER}{port}/{path}{self.file}"

    def response_headers(self, server=None):
        """The header lines of nginx's answer to a GET of the payload's URL."""
        out = self.ctx.sh("curl", "-s", "-D", "-", "-o", "/dev/null", self.url("http", server))
        return [line.strip() for line in out.splitlines() if line.strip()]

    def boot(self, efi, mac, fw_cfg=(), nic="virtio-net-pci", rng=False):
        """Boot one client; rng gives the VM a firmware random number
        generator (virtio-rng-pci)."""
        args = ["-device", "virtio-rng-pci"] if rng else []
        for name, value in fw_cfg:
            args += ["-fw_cfg", f"name={name},string={value}"]
        setup = NIC_SETUP.get(nic, {})
        return self.ctx.boot(nics=[Nic(model=nic, mac=mac, props=setup.get("props"))], efi=efi,
                             memory=MEMORY_MIB, extra_args=args,
                             machine=setup.get("machine", "q35"))

    def http_log(self, since):
        """nginx requests for the payload that ended after since (epoch):
        [(start, end, status, bytes, client, request)]."""
        out = []
        try:
            with open(os.path.join(self.dir, "nginx.access.log")) as f:
                for line in f:
                    m = re.match(r'(\d+\.\d+) (\d+\.\d+) (\d+) (\d+) (\S+) "([^"]*)"', line)
                    if m and float(m[1]) >= since and self.file in m[6]:
                        end = float(m[1])
                        out.append((end - float(m[2]), end, int(m[3]), int(m[4]), m[5], m[6]))
        except FileNotFoundError:
            pass
        return out

    def blksize_asked(self, since):
        """The blksize option of the last TFTP read request seen after since."""
        text = self.rrq.log()
        found = None
        for block in re.split(r"\n(?=\d+\.\d+ IP )", text):
            m = re.match(r"(\d+\.\d+) IP ", block)
            if not m or float(m[1]) < since:
                continue
            ascii_ = "".join(l[51:].strip() if len(l) > 51 else "" for l in block.splitlines()[1:])
            b = re.search(r"blksize\.(\d+)", ascii_)
            if b:
                found = int(b[1])
        return found

    def dropped(self):
        """Datagrams the loss rules dropped so far, or None."""
        if not self.loss_percent:
            return None
        out = self.ctx.sh("nft", "list", "table", "inet", "zuvo_bench_loss", check=False)
        return sum(int(n) for n in re.findall(r"packets (\d+)", out))

    def stop_vm(self, vm):
        try:
            vm.stop()
        except Exception as e:
            self.ctx.log(f"stopping VM: {e!r}")

    def close(self):
        self.ctx.close()
        ns = self.ctx.net.ns
        if os.path.exists(f"/run/netns/{ns}"):
            netns.remove_namespace(ns)


# zuvo's shell

def zuvo_shell(vm, timeout=240):
    """Open zuvo's shell at the embedded menu's Ctrl-B prompt; return the
    help listing."""
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=timeout)
    if i != 0:
        raise RowFailed("zuvo returned to the firmware without the Ctrl-B prompt")
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send("help\r")
    listing = vm.expect(re.compile(r"(?s)Available commands:(.*?)Type \"<command> --help\""),
                        timeout=30).group(1)
    vm.expect(SHELL_PROMPT, timeout=30)
    return set(listing.split())


def zuvo_command(vm, line, timeout=60):
    """Run one shell command; return its output (up to the next prompt)."""
    vm.send(line + "\r")
    vm.expect(line, timeout=30)
    return vm.expect(re.compile(r"(?s)(.*?)" + re.escape(SHELL_PROMPT)), timeout=timeout).group(1)


def zuvo_net0_driver(vm):
    """At zuvo's shell: the driver name "ifstat" gives for net0."""
    m = re.search(r"net0: \S+ using (\S+)", zuvo_command(vm, "ifstat net0", timeout=30))
    return m.group(1) if m else "?"


def could_not(text):
    m = re.search(r"Could not[^\n]*", text)
    return m.group(0).strip() if m else None


def memstat(vm):
    """The benchmark build's "memstat" figures as a dict, or None."""
    out = zuvo_command(vm, "memstat", timeout=30)
    figures = dict((k, int(v)) for k, v in re.findall(r"([a-z-]+)=(\d+)", out))
    return figures or None


# Figures

def median(values):
    return statistics.median(values) if values else None


def mbps(size, seconds):
    return size / seconds / 1e6 if seconds else None


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            cpu = m.group(1).strip() if m else cpu
    except OSError:
        pass
    qemu = subprocess.run([harness.vm.QEMU, "--version"], capture_output=True,
                          text=True).stdout.splitlines()[0]
    osr = "Linux"
    try:
        with open("/etc/os-release") as f:
            m = re.search(r'PRETTY_NAME="([^"]*)"', f.read())
            osr = m.group(1) if m else osr
    except OSError:
        pass
    load = "/".join(f"{x:.1f}" for x in os.getloadavg())
    return (f"{os.uname().nodename}: {cpu}, {os.cpu_count()} CPUs (load average {load} at the end; "
            f"the machine is shared), {osr}, kernel {os.uname().release}; "
            f"{qemu}, TCG (software emulation), q35, {MEMORY_MIB} MiB; OVMF {OVMF_VERSION()}")


def OVMF_VERSION():
    p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "ovmf"], capture_output=True, text=True)
    return p.stdout or "unknown"


def write_results(section, text):
    """Replace (or add) one section of bench/RESULTS.md."""
    path = os.path.join(ROOT, "bench", "RESULTS.md")
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        old = ("# Benchmark results\n\n"
               "Written by `bench/download` and `bench/boot` (`make bench` runs both after `make efi`); "
               "each section is replaced by the next run of its benchmark. Every client runs under the "
               "same QEMU+OVMF set-up: one virtio-net NIC (a row naming another NIC family uses that "
               "family's QEMU model) with an empty `romfile=`, one network "
               "namespace, one nginx (HTTP) and one dnsmasq (DHCP, TFTP). zuvo rows use ZUVO_BENCH=ON "
               "builds (`memstat`); its \"firmware Simple Network\" build also leaves out the NIC "
               "drivers (ZUVO_NO_NIC_DRIVERS=ON). Timings come from software emulation (TCG) on "
               "a shared machine: compare rows of one run, not runs of different days.\n")
    start = f"<!-- {section} -->"
    end = f"<!-- /{section} -->"
    block = f"{start}\n{text.rstrip()}\n{end}"
    if start in old and end in old:
        new = old[:old.index(start)] + block + old[old.index(end) + len(end):]
    else:
        new = old.rstrip() + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(new if new.endswith("\n") else new + "\n")
    return path
