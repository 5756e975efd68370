"""The services zuvo leaves for a program it boots, used by a real client:
the project's client program (tests/e2e/programs/client.cpp), booted over
TFTP from the shell, reads its own image through the image file system, reads the PXE
mode's DHCP packets (next server and boot file as loaders read them),
fetches files and asks their sizes with PXE TFTP (dnsmasq, atftpd and a
server without options), talks to a UDP echo peer through PXE UDP (chosen
and random source ports, IP filters, no destination address), drives Simple
Network right after a UDP exchange, reruns DHCP,
downloads over HTTP and TFTP with the download protocol (also with a data
callback that fails), drives Simple Network (multicast mapping, station
address, reset, ARP frames answered by the namespace) and finally calls
Load File with the boot policy, which runs zuvo's boot sequence again
(here a script fetched before the client).
Peers: dnsmasq (DHCP and TFTP), atftpd, a TFTP server without options
(harness/tftp_plain.py), nginx, a UDP echo peer."""

import os
import re
import sys

from harness import Nic, scenario
from harness.client_program import CLIENT_EFI, ClientLines, fnv, pattern

SERVER = "192.0.2.1"
SERVER2 = "192.0.2.2"
SERVER3 = "192.0.2.3"
TFTP_PLAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness",
                          "tftp_plain.py")
# A boot file name longer than the BOOTP field (128 bytes), as provisioning
# URLs with query strings are; DHCP carries it in option 67.
LONG_FILE = ("http://192.0.2.1/provision/client.efi?" + "&".join(
    f"k{i}=v{i:03d}" for i in range(40)))[:200]
MAC = "52:54:00:5a:03:01"

# Answers each datagram to its sender with "echo:" in front; a datagram
# starting "ping-twice" is answered a second time to the broadcast address,
# so that the client can tell which of the two its IP filter let through.
ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"br0")
s.bind(("0.0.0.0", 7))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    print("from %s:%d %r" % (peer[0], peer[1], data), flush=True)
    s.sendto(b"echo:" + data, peer)
    if data.startswith(b"ping-twice"):
        s.sendto(b"bcast:" + data, ("255.255.255.255", peer[1]))
"""


def serve(t, files):
    t.addr(f"{SERVER}/24")
    www = os.path.join(t.dir, "www")
    os.makedirs(www, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    d = t.dnsmasq("port=0\ninterface=br0\nbind-interfaces\n"
                  "dhcp-range=192.0.2.100,192.0.2.150,1h\n"
                  "dhcp-leasefile={dir}/dnsmasq.leases\n"
                  f"dhcp-option-force=67,{LONG_FILE}\n"
                  "enable-tftp\ntftp-root={dir}/www\n"
                  "log-facility=-\nlog-dhcp\n")
    t.nginx(SERVER)
    # A second TFTP server, another daemon, on an address dnsmasq (bound at
    # its start) does not serve: PXE TFTP always talks to port 69.
    t.addr(f"{SERVER2}/24")
    os.chmod(www, 0o755)
    a = t.peer("atftpd", ["atftpd", "--daemon", "--no-fork", "--user", "root.root", "--port", "69",
                          "--bind-address", SERVER2, "--no-multicast", "--logfile", "-",
                          "--verbose=5", "{dir}/www"])
    t.wait_listening(69, "udp", peer=a)
    t.addr(f"{SERVER3}/24")
    plain = t.peer("tftp_plain", [sys.executable, "-u", TFTP_PLAIN, "{dir}/www", SERVER3])
    plain.wait_log("listening")
    e = t.peer("echo", ["python3", "-u", "{dir}/echo.py"], files={"echo.py": ECHO})
    t.wait_listening(7, "udp", peer=e)
    return d, e


@scenario(timeout=400)
def client_services(t):
    with open(CLIENT_EFI, "rb") as f:
        client = f.read()
    small = b"a small file over PXE TFTP\n"
    five = pattern(5000, 1)
    big = pattern(200000, 2)
    script = b"#!zuvo\necho booted through Load File\n"
    dnsmasq, echo = serve(t, {"client.efi": client, "small.txt": small, "five000.bin": five, "big.bin": big,
              "loadfile.zuvo": script})

    vm = t.boot(nics=[Nic(mac=MAC)])
    # From the shell: configure, fetch a script (the first registered image,
    # which Load File will run) and chain the client.
    vm.shell(dhcp=True)
    # A bare name: DHCP's "next-server" made the working URI point there.
    vm.send("imgfetch loadfile.zuvo\r", per_char_delay=0.02)
    vm.expect("loadfile.zuvo... ok", timeout=60)
    vm.expect("Zuvo> ", timeout=60)
    dnsmasq.wait_log("loadfile.zuvo to 192.0.2.")  # its TFTP sent it
    vm.send(f"chain tftp://{SERVER}/client.efi\r", per_char_delay=0.02)
    line = ClientLines(vm)
    assert line("start", timeout=120) == {"name": "client.efi"}

    # The image file system shows the downloaded image.
    fs = line("fs")
    assert fs["open"] == "SUCCESS" and fs["info"] == "SUCCESS", fs
    assert fs["size"] == str(len(client)) and fs["name"] == "client.efi", fs
    assert fs["read"] == "SUCCESS" and fs["bytes"] == str(len(client)), fs
    assert fs["fnv"] == fnv(client), fs
    assert fs["at_end"] == "0" and fs["rewound"] == "MZ", fs
    assert fs["open_rw"] == "WRITE_PROTECTED" and fs["open_missing"] == "NOT_FOUND", fs
    assert fs["self_listed"] == "1", fs

    # The mode holds the DHCP exchange zuvo made before booting.
    mode = line("pxe-mode")
    leased = mode["station"]
    assert re.fullmatch(r"192\.0\.2\.(1[0-4][0-9]|150)", leased), mode
    assert mode["started"] == "1" and mode["ipv6"] == "0", mode
    assert mode["discover_valid"] == "1" and mode["discover_type"] == "1", mode
    assert mode["ack_received"] == "1" and mode["ack_op"] == "2", mode
    assert mode["ack_type"] == "5" and mode["ack_yiaddr"] == leased, mode
    # Where loaders (shim, GRUB) take their next server and boot file from:
    # a name too long for the BOOTP field is in option 67, the field empty.
    assert mode["ack_siaddr"] == SERVER and mode["ack_file"] == "-", mode
    assert len(LONG_FILE) == 200, LONG_FILE
    assert mode["ack_option67_len"] == "200", mode
    assert mode["ack_option67_fnv"] == fnv(LONG_FILE.encode()), mode

    # As loaders use PXE TFTP: the read gives back the file's exact size,
    # a buffer too small the file's size (and nothing written past it),
    # and the size can be asked of either daemon; a missing file is the
    # server's TFTP error, its code and text in the mode.
    tftp = line("mtftp")
    assert tftp["read"] == "SUCCESS" and tftp["text"] == "a_small_file_over_PXE_TFTP", tftp
    assert tftp["read_size"] == str(len(small)), tftp
    assert tftp["too_small"] == "BUFFER_TOO_SMALL" and tftp["too_small_size"] == "5000", tftp
    assert tftp["past_buffer_untouched"] == "1", tftp
    assert tftp["fits"] == "SUCCESS" and tftp["fits_size"] == "5000", tftp
    assert tftp["fnv"] == fnv(five), tftp
    assert tftp["get_size"] == "SUCCESS" and tftp["size"] == "5000", tftp
    assert tftp["get_size2"] == "SUCCESS" and tftp["size2"] == str(len(big)), tftp
    assert tftp["too_small_4000"] == "BUFFER_TOO_SMALL", tftp
    assert tftp["too_small_4000_size"] == "5000", tftp
    assert tftp["missing"] == "TFTP_ERROR" and tftp["error_received"] == "1", tftp
    assert tftp["error_code"] == "1" and "not_found" in tftp["error_text"], tftp
    # Without options: no size before the data, the file read to its end
    # past a buffer that is not a whole number of blocks.
    plain = line("mtftp-plain")
    assert plain["too_small"] == "BUFFER_TOO_SMALL" and plain["too_small_size"] == "5000", plain
    assert plain["past_buffer_untouched"] == "1" and plain["head_fnv"] == fnv(five[:4000]), plain
    assert plain["get_size"] == "SUCCESS" and plain["size"] == "5000", plain
    assert plain["fits"] == "SUCCESS" and plain["fits_size"] == "5000", plain
    assert plain["fnv"] == fnv(five), plain
    assert plain["missing"] == "TFTP_ERROR" and plain["error_code"] == "1", plain
    assert plain["error_text"] == "File_not_found", plain

    exact = line("udp-exact")
    assert exact["write"] == "SUCCESS" and exact["read"] == "SUCCESS", exact
    assert exact["from"] == f"{SERVER}:7" and exact["to_port"] == "40000", exact
    assert exact["data"] == "echo:ping-exact", exact
    anyport = line("udp-any-port")
    port = int(anyport["port"])
    assert anyport["write"] == "SUCCESS" and port & 0x0400, anyport
    assert anyport["read"] == "SUCCESS" and anyport["to_port"] == str(port), anyport
    assert anyport["data"] == "echo:ping-any", anyport
    echo.wait_log(f"{leased}:{port} b'ping-any'")
    # Broadcast only: the unicast echo is dropped, the broadcast one taken;
    # station address only: the unicast echo is taken first.
    for check, data in (("udp-filter-broadcast", "bcast:ping-twice-b"),
                        ("udp-filter-station", "echo:ping-twice-s")):
        f = line(check)
        assert f["filter"] == "SUCCESS" and f["write"] == "SUCCESS", f
        assert f["read"] == "SUCCESS" and f["data"] == data, f
    refusals = line("udp-refusals", timeout=180)
    assert refusals["wrong_port"] == "TIMEOUT", refusals
    assert refusals["small"] == "BUFFER_TOO_SMALL" and refusals["got"] == "4", refusals
    # No destination address: the station's own is meant.
    null_dest = line("udp-null-dest", timeout=180)
    assert null_dest == {"write": "SUCCESS", "read": "SUCCESS",
                         "data": "echo:ping-null-dest"}, null_dest
    # Simple Network answers right after the exchange, the card initialised.
    assert line("snp-after-udp") == {"get_status": "SUCCESS", "state": "2"}

    assert line("pxe-dhcp", timeout=180) == {"dhcp": "SUCCESS"}
    again = line("pxe-mode-after-dhcp")
    assert again["ack_received"] == "1" and again["station"] == leased, again

    # The download protocol: data at the right offsets, the finish status.
    for check, data in (("download-http", big), ("download-tftp", five)):
        d = line(check, timeout=300)
        assert d["start"] == "SUCCESS" and d["finished"] == "1", d
        assert d["status"] == "SUCCESS" and d["in_order"] == "1", d
        assert d["bytes"] == str(len(data)) and d["fnv"] == fnv(data), d
        assert d["abort_after"] == "INVALID_PARAMETER", d
    failing = line("download-failing-callback", timeout=300)
    assert failing["start"] == "SUCCESS" and failing["finished"] == "1", failing
    # The first data piece is taken, the second refused: nothing more comes.
    assert failing["status"] == "ABORTED" and 0 < int(failing["bytes"]) < len(big), failing
    assert failing["fnv"] == fnv(big[:int(failing["bytes"])]), failing
    bad = line("download-bad-uri")
    assert bad["start"] not in ("SUCCESS",) and bad["finished"] == "0", bad

    snp = line("snp-mode")
    assert snp["state"] == "2" and snp["mac"] == MAC and snp["permanent"] == MAC, snp
    assert snp["header"] == "14" and snp["mtu"] == "1500" and snp["media"] == "1", snp
    mcast = line("snp-mcast")
    assert mcast == {"v4": "SUCCESS", "v4mac": "01:00:5e:01:02:03",
                     "v6": "SUCCESS", "v6mac": "33:33:ff:00:12:34"}, mcast
    assert line("snp-station") == {"set": "SUCCESS", "current": "02:00:5e:10:20:30",
                                   "reset": "SUCCESS", "current_after_reset": MAC}
    assert line("snp-reset") == {"reset": "SUCCESS", "state": "2"}
    frames = line("snp-frames")
    assert frames["transmit"] == "SUCCESS,SUCCESS" and frames["completed"] == "1,1", frames
    assert frames["small"] == "BUFFER_TOO_SMALL" and frames["small_size_ok"] == "1", frames
    # The bridge's address, which it takes from its ports once they join.
    br0_mac = t.sh("cat", "/sys/class/net/br0/address").strip()
    assert frames["answered"] == "1" and frames["from"] == br0_mac, frames

    # Load File: without the boot policy refused; with it zuvo's boot
    # sequence runs for the device: its first registered image, the script.
    assert line("load-file") == {"no_policy": "UNSUPPORTED"}
    assert line("load-file") == {}  # "booting"
    vm.expect("booted through Load File", timeout=120)
    assert line("load-file", timeout=60) == {"returned": "SUCCESS"}
    line("done", timeout=30)
    vm.expect("Zuvo> ", timeout=120)
