"""A download whose server vanishes mid-body: an HTTP server in the
namespace sends the headers and the first part of a large body, then every
packet of the connection is dropped both ways (nftables), as if the server
were powered off or the path partitioned. The shell's "imgfetch" must end
with the error instead of waiting for ever.
Peers: dnsmasq (DHCP), a small Python HTTP server."""

import re

from harness import Nic, scenario

MAC = "52:54:00:5a:07:01"
SERVER = "192.0.2.1"
TOTAL = 64 << 20
SENT = 256 << 10

# Answers one GET with a 64 MiB body, sends its first 256 KiB, then makes
# the connection's packets vanish and keeps the socket open.
HTTP = r"""
import socket, subprocess, sys, time
total, sent = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[3], 80))
s.listen(4)
print("listening", flush=True)
c, peer = s.accept()
request = b""
while b"\r\n\r\n" not in request:
    request += c.recv(4096)
print("request from %s: %r" % (peer[0], request.split(b"\r\n")[0]), flush=True)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          b"Content-Length: %d\r\n\r\n" % total)
c.sendall(bytes(sent))
time.sleep(1)  # the sent part acknowledged
subprocess.run(["nft", "-f", "-"], check=True, input=(
    "table inet vanish {\n"
    "  chain in { type filter hook input priority 0; meta l4proto tcp drop; }\n"
    "  chain out { type filter hook output priority 0; meta l4proto tcp drop; }\n"
    "}\n").encode())
print("vanished", flush=True)
while True:
    time.sleep(60)
"""


@scenario(timeout=900)
def vanishing_server(t):
    t.addr(f"{SERVER}/24")
    t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
              "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
              "dhcp-leasefile={dir}/dnsmasq.leases\n"
              "log-facility=-\nlog-dhcp\n")
    http = t.peer("http", ["python3", "-u", "{dir}/http.py", str(TOTAL), str(SENT), SERVER],
                  files={"http.py": HTTP})
    t.wait_listening(80, "tcp", peer=http)

    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.shell(dhcp=True)
    vm.send(f"imgfetch http://{SERVER}/big.bin\r")
    http.wait_log("vanished", timeout=300)
    # Two minutes of unanswered keepalive probes, plus room for a loaded
    # machine; the download must end with the error, not hang.
    vm.expect(re.compile(r"big\.bin\.\.\.[^\n]*Connection timed out"), timeout=600)
    vm.expect("Zuvo> ", timeout=30)
    t.log("a server that vanishes mid-body ends the download with an error")
