#!/usr/bin/env python3
"""A TFTP server of the first kind (RFC 1350 alone), for scenarios that need
a server which ignores every option: no OACK, no size, 512-byte blocks.

  tftp_plain.py ROOT ADDRESS

Serves the files directly in ROOT on ADDRESS port 69, one transfer at a
time, each from a port of its own. A missing file gets ERROR 1 "File not
found". Prints "listening" once bound, then one line per request, per
finished transfer and per ERROR a client sends. Runs until it is ended.
"""

import os
import socket
import struct
import sys

BLOCK = 512
RETRIES = 5


def serve(root, peer, name, sock):
    path = os.path.join(root, os.path.basename(name))
    if not name or name != os.path.basename(name) or not os.path.isfile(path):
        sock.sendto(struct.pack("!HH", 5, 1) + b"File not found\0", peer)
        print(f"missing {name}", flush=True)
        return
    with open(path, "rb") as f:
        data = f.read()
    block = 1
    while True:
        chunk = data[(block - 1) * BLOCK:block * BLOCK]
        packet = struct.pack("!HH", 3, block & 0xFFFF) + chunk
        for _ in range(RETRIES):
            sock.sendto(packet, peer)
            try:
                while True:
                    reply, sender = sock.recvfrom(2048)
                    if sender != peer or len(reply) < 4:
                        continue
                    op, number = struct.unpack("!HH", reply[:4])
                    if op == 5:
                        text = reply[4:].split(b"\0")[0].decode(errors="replace")
                        print(f"error from client code={number} text={text!r} at block {block}",
                              flush=True)
                        return
                    if op == 4 and number == block & 0xFFFF:
                        break
            except socket.timeout:
                continue
            break
        else:
            print(f"gave up {name} at block {block}", flush=True)
            return
        if len(chunk) < BLOCK:
            print(f"sent {name} bytes={len(data)} blocks={block}", flush=True)
            return
        block += 1


def main():
    root, address = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((address, 69))
    print("listening", flush=True)
    while True:
        request, peer = listener.recvfrom(2048)
        if len(request) < 4 or struct.unpack("!H", request[:2])[0] != 1:
            continue
        fields = request[2:].split(b"\0")
        name = fields[0].decode(errors="replace").lstrip("/")
        print(f"request {name} from {peer[0]}:{peer[1]} options={max(0, (len(fields) - 3) // 2)}",
              flush=True)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 0))
        sock.settimeout(1.0)
        try:
            serve(root, peer, name, sock)
        finally:
            sock.close()


if __name__ == "__main__":
    main()
