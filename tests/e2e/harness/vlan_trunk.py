#!/usr/bin/env python3
"""An 802.1Q trunk port in user space, for kernels without VLAN devices.

  vlan_trunk.py TRUNK ACCESS TAG

Creates the tap device ACCESS (left down and without address: the caller
configures it), waits for the device TRUNK (a VM's tap) to appear, and then
relays: frames from TRUNK tagged TAG lose their tag and enter ACCESS; what
the host sends out of ACCESS goes to TRUNK tagged TAG. Untagged frames and
other tags from TRUNK are dropped, so the host is reachable only on the VLAN.
Runs in the foreground until it is ended; prints "ready" once ACCESS exists
and "trunk up" once it relays.
"""

import errno
import fcntl
import os
import select
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
ETH_P_ALL = 0x0003
ETH_P_8021Q = 0x8100
SOL_PACKET = 263
PACKET_AUXDATA = 8
PACKET_OUTGOING = 4
TP_STATUS_VLAN_VALID = 0x10
AUXDATA = struct.Struct("=IIIHHHH")  # status, len, snaplen, mac, net, vlan tci, vlan tpid


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def tag_of(frame, ancdata):
    """(VLAN id or None, frame without tag). The kernel may have moved the
    tag out of the frame into the packet's auxiliary data."""
    for level, kind, data in ancdata:
        if level == SOL_PACKET and kind == PACKET_AUXDATA and len(data) >= AUXDATA.size:
            status, _, _, _, _, tci, _ = AUXDATA.unpack_from(data)
            if status & TP_STATUS_VLAN_VALID:
                return tci & 0xFFF, frame
    if len(frame) >= 18 and struct.unpack_from("!H", frame, 12)[0] == ETH_P_8021Q:
        tci = struct.unpack_from("!H", frame, 14)[0]
        return tci & 0xFFF, frame[:12] + frame[16:]
    return None, frame


def is_up(name):
    try:
        with open(f"/sys/class/net/{name}/flags") as f:
            return int(f.read(), 16) & 1 != 0  # IFF_UP
    except (OSError, ValueError):
        return False


def main():
    trunk, access, tag = sys.argv[1], sys.argv[2], int(sys.argv[3])
    tap = open_tap(access)
    print("ready", flush=True)
    # Bound while still down, the socket would report "network is down" at
    # its first read; the harness brings the tap up just after creating it.
    while not is_up(trunk):
        time.sleep(0.02)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    sock.bind((trunk, 0))
    print("trunk up", flush=True)
    tci = struct.pack("!HH", ETH_P_8021Q, tag)
    while True:
        ready, _, _ = select.select([sock, tap], [], [])
        if sock in ready:
            try:
                frame, ancdata, _, addr = sock.recvmsg(65536, socket.CMSG_SPACE(AUXDATA.size))
            except OSError as e:
                if e.errno == errno.ENETDOWN:  # the tap went down and up: go on
                    continue
                raise
            if addr[2] != PACKET_OUTGOING:
                vid, inner = tag_of(frame, ancdata)
                if vid == tag:
                    os.write(tap, inner)
        if tap in ready:
            frame = os.read(tap, 65536)
            if len(frame) >= 14:
                sock.send(frame[:12] + tci + frame[12:])


if __name__ == "__main__":
    main()
