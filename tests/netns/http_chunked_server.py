#!/usr/bin/env python3
"""HTTP/1.1 server whose bodies are always chunked, for the HTTP client tests.

    http_chunked_server.py ADDRESS PORT ROOT REQUEST_LOG

GET /MODE/NAME serves ROOT/NAME (a plain file name, nothing else) with
"Transfer-Encoding: chunked", in chunks of odd sizes with hexadecimal length
lines in varying forms (upper and lower case, leading zeros), and a trailer
of two fields after the last chunk. MODE "joined" writes the whole body at
once, so that segments cut across chunk boundaries; MODE "split" writes
length lines, data and the CR LF after each chunk apart, a length line in
two pieces, so that every boundary falls between segments. Connections are
kept alive, except after MODE "eof": a plain body with no length, ended by
closing the connection. Each request is appended to REQUEST_LOG as
"CLIENT_PORT PATH".
"""
import hashlib
import http.server
import os
import socket
import sys
import time

SIZES = [1, 2, 7, 13, 255, 256, 1207, 1208, 1209, 4093, 65537, 3, 100003, 17]


def chunks(data):
    pos = 0
    i = 0
    while pos < len(data):
        size = SIZES[i % len(SIZES)]
        yield i, data[pos:pos + size]
        pos += size
        i += 1


def length_line(i, n):
    form = ["%x", "%X", "%08x", "%04X"][i % 4]
    return (form % n).encode() + b"\r\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) != 3 or parts[1] not in ("joined", "split", "eof") or not parts[2] \
                or parts[2].startswith("."):
            self.send_error(404)
            return
        mode, name = parts[1], parts[2]
        with open(self.server.requests, "a") as log:
            log.write("%d %s\n" % (self.client_address[1], self.path))
        try:
            with open(os.path.join(self.server.root, name), "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "eof":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Body-Sha256, X-Chunks")
        self.end_headers()
        self.wfile.flush()
        trailer = b"X-Body-Sha256: " + hashlib.sha256(data).hexdigest().encode() + b"\r\n"
        count = 0
        if mode == "joined":
            body = b""
            for i, chunk in chunks(data):
                body += length_line(i, len(chunk)) + chunk + b"\r\n"
                count += 1
            trailer += b"X-Chunks: %d\r\n" % count
            self.wfile.write(body + b"0\r\n" + trailer + b"\r\n")
        else:
            for i, chunk in chunks(data):
                line = length_line(i, len(chunk))
                self.piece(line[:1])
                self.piece(line[1:])
                self.piece(chunk)
                self.piece(b"\r\n")
                count += 1
            trailer += b"X-Chunks: %d\r\n" % count
            self.piece(b"0\r\n")
            self.piece(trailer)
            self.piece(b"\r\n")
        self.wfile.flush()

    def piece(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        time.sleep(0.002)  # lets the piece leave as a segment of its own

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[1], fmt % args))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        super().server_bind()

    def get_request(self):
        conn, addr = super().get_request()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn, addr


def main():
    address, port, root, requests = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = Server((address, port), Handler)
    server.root = root
    server.requests = requests
    server.serve_forever()


if __name__ == "__main__":
    main()
