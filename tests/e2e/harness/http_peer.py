"""A small HTTP/1.1 server for the end-to-end scenarios: it sends what common
servers do not, on kept-alive connections:

  /interim        100 and 103 interim responses before a 200 of 1000 bytes
  /nocontent      204 without a length, the connection kept open
  /after          200 of 7 bytes when it comes on the connection that just
                  answered /nocontent, else 409
  /chunked        folded header lines, a Content-Length beside the chunked
                  encoding, chunk extensions and a trailer: 1500 bytes
  /san/<name>     a HEAD gets a 302, anything else a 307, both to
                  <redirect base>/<name>, each with a page of its own

Run as: http_peer.py ADDRESS PORT REDIRECT_BASE. One line per request goes
to standard output: method, target, Range header, and its place on its
connection.
"""

import socketserver
import sys

INTERIM_BODY = bytes((i * 7) & 0xff for i in range(1000))
CHUNKED_BODY = bytes((i * 13 + 5) & 0xff for i in range(1500))


def interim():
    return (b"HTTP/1.1 100 Continue\r\n\r\n"
            b"HTTP/1.1 103 Early Hints\r\nLink: </boot.efi>; rel=preload\r\n\r\n"
            b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(INTERIM_BODY) + INTERIM_BODY)


def chunked():
    head = (b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\nTransfer-Encoding:\r\n chunked\r\n"
            b"Content-Length: 99999\r\n\r\n")
    body = b""
    for at, size in ((0, 0x200), (0x200, 0x300), (0x500, len(CHUNKED_BODY) - 0x500)):
        body += b"%x;part=%d ; x=\"a;b\"\r\n" % (size, at) + CHUNKED_BODY[at:at + size] + b"\r\n"
    return head + body + b"0;last\r\nX-Trailer: t\r\n\r\n"


def redirect(status, reason, location, head):
    page = b"<html>moved</html>\n"
    reply = (b"HTTP/1.1 %d %s\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n"
             % (status, reason, location.encode(), len(page)))
    return reply if head else reply + page


class Handler(socketserver.StreamRequestHandler):
    base = ""

    def answer(self, method, target, served):
        if target == "/interim":
            return interim()
        if target == "/nocontent":
            return b"HTTP/1.1 204 No Content\r\n\r\n"
        if target == "/after":
            if served and served[-1] == "/nocontent":
                return b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreused\n"
            return b"HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n"
        if target == "/chunked":
            return chunked()
        if target.startswith("/san/"):
            location = self.base + target[len("/san"):]
            if method == "HEAD":
                return redirect(302, b"Found", location, True)
            return redirect(307, b"Temporary Redirect", location, False)
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"

    def handle(self):
        served = []
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            if not line.strip():
                continue
            method, target = line.decode("latin-1").split()[:2]
            headers = {}
            while True:
                field = self.rfile.readline(65536)
                if not field.strip():
                    break
                name, _, value = field.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if length:
                self.rfile.read(length)
            print(f"{method} {target} range={headers.get('range')} "
                  f"request {len(served) + 1} of its connection", flush=True)
            self.wfile.write(self.answer(method, target, served))
            self.wfile.flush()
            served.append(target)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    address, port, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    Handler.base = base.rstrip("/")
    with Server((address, port), Handler) as server:
        print(f"listening on {address}:{port}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
