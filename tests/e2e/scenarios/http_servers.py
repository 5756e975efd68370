"""HTTP against what servers send: from the scripted server of http_peer.py,
interim responses before the final one, a 204 without a length on a
kept-alive connection that then serves the next request, folded header
lines, chunk extensions and a Content-Length beside the chunked encoding;
a disk attached with "sanhook" whose capacity and block requests are
redirected (302, 307) to nginx and keep their method and range; and nginx's
absolute redirect of a directory behind Basic authentication, answered with
the credentials of the URI."""

import os
import re

from harness import Nic, scenario

MAC = "52:54:00:5a:00:31"
SHELL_PROMPT = "Zuvo> "
SERVER = "192.0.2.1"
PEER = f"http://{SERVER}:8080"
DISK_SIZE = 1024 * 1024
FAILED = re.compile(r"Could not [^\n]*\n")


def serve(t):
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(os.path.join(www, "secret"), exist_ok=True)
    with open(os.path.join(www, "disk.img"), "wb") as f:
        f.write(bytes(i & 0xff for i in range(DISK_SIZE)))
    with open(os.path.join(www, "secret", "index.html"), "w") as f:
        f.write("behind the door\n")
    with open(os.path.join(t.dir, "htpasswd"), "w") as f:
        f.write("zuvo:{PLAIN}open sesame\n")
    t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
              "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
              "dhcp-leasefile={dir}/dnsmasq.leases\nlog-facility=-\n")
    t.nginx(SERVER, 'location /secret { auth_basic "zuvo"; '
                    'auth_basic_user_file {dir}/htpasswd; }')
    return t.http_peer(SERVER, 8080, f"http://{SERVER}")


def run(vm, command, done, timeout=120):
    """Type a command line that echoes done-${platform} when it succeeds."""
    vm.send(f"{command} && echo {done}-${{platform}}\r", per_char_delay=0.02)
    i, m = vm.expect_any([f"{done}-efi", FAILED], timeout=timeout)
    assert i == 0, f"{command}: {m.group(0).strip()}"
    vm.expect(SHELL_PROMPT, timeout=30)


@scenario(timeout=500)
def http_servers(t):
    peer = serve(t)
    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.shell(dhcp=True)

    run(vm, f"imgfetch -n interim {PEER}/interim && imgfetch -n empty {PEER}/nocontent && "
            f"imgfetch -n after {PEER}/after && imgfetch -n chunked {PEER}/chunked", "fetched")
    vm.send("imgstat\r")
    for name, size in (("interim", 1000), ("empty", 0), ("after", 7), ("chunked", 1500)):
        vm.expect(re.compile(rf"{name} : {size} bytes"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)
    log = peer.log()
    assert "GET /after range=None request 3 of its connection" in log, log

    run(vm, f"imgfetch -n secret http://zuvo:open%20sesame@{SERVER}/secret", "secret")

    vm.send(f"sanhook {PEER}/san/disk.img\r", per_char_delay=0.02)
    i, m = vm.expect_any([re.compile(r"Registered SAN device 0x80\s*\n"), FAILED], timeout=120)
    assert i == 0, f"sanhook failed: {m.group(0).strip()}"
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send("sanunhook\r")
    vm.expect(re.compile(r"Unregistered SAN device 0x80\s*\n"), timeout=60)
    vm.expect(SHELL_PROMPT, timeout=30)

    # Every request reached nginx through a redirect with its own method
    # and range: a HEAD, then ranged reads, never the whole image.
    log = peer.log()
    assert "HEAD /san/disk.img" in log and "GET /san/disk.img range=bytes=" in log, log
    with open(os.path.join(t.dir, "nginx.access.log")) as f:
        access = [line for line in f if "/disk.img" in line]
    assert any('"HEAD /disk.img HTTP/1.1" 200' in line for line in access), access
    assert any('"GET /disk.img HTTP/1.1" 206' in line for line in access), access
    assert not any('"GET /disk.img HTTP/1.1" 200' in line for line in access), access
    t.log("interim, bodiless, chunked and redirected requests answered as sent")
