"""Serial console of a VM: raw capture, escape stripping, expect and send.

QEMU's serial port writes through a pair of named pipes (chardev "pipe"),
not a socket: its UART drops characters when its chardev refuses them, and
a Unix socket refuses them once a few hundred single-byte writes wait
unread (each is a socket buffer of its own), which a loaded machine reaches
whenever the reader thread is late. A pipe packs small writes into its
pages and is made 1 MiB deep here, so a late reader delays nothing and
loses nothing.
"""

import fcntl
import os
import re
import select
import threading
import time

# CSI sequences (ESC [ params intermediates final), including the private
# "=" and "?" parameter forms the firmware emits, and short ESC sequences.
_CSI = re.compile(rb"\x1b\[[0-9;?=<>]*[ -/]*[@-~]")
_ESC = re.compile(rb"\x1b[()][0-9A-Za-z]|\x1b[@-Z\\^_`a-z{|}~]")


def strip_escapes(data: bytes) -> str:
    """Turn raw console bytes into plain text lines.

    Cursor positioning becomes a line break so that text drawn at separate
    screen positions (menus) does not run together; other escapes vanish.
    """
    def csi(m):
        return b"\n" if m.group(0)[-1:] in (b"H", b"f") else b""
    data = _CSI.sub(csi, data)
    data = _ESC.sub(b"", data)
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\x00", b"")
    return data.decode("utf-8", "replace")


class ConsoleError(Exception):
    pass


class ExpectTimeout(ConsoleError):
    pass


class Crashed(ConsoleError):
    pass


class Closed(ConsoleError):
    pass


def _compile(pattern):
    if isinstance(pattern, re.Pattern):
        return pattern
    return re.compile(re.escape(pattern))


PIPE_BYTES = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


class SerialPipes:
    """The named pipes base.in and base.out of QEMU's "-chardev pipe,path=base",
    made and opened (read-write, so that neither open waits for QEMU and
    neither side sees an end of file while the other reopens) before QEMU
    starts: output written before the reader runs waits in the pipe."""

    def __init__(self, base):
        self.base = base
        self.fds = []
        for suffix in (".in", ".out"):
            path = base + suffix
            if os.path.exists(path):
                os.unlink(path)
            os.mkfifo(path, 0o600)
            fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            try:
                fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES)
            except OSError:
                pass  # the default 64 KiB still holds a screenful many times over
            self.fds.append(fd)
        self.to_guest, self.from_guest = self.fds

    def qemu_args(self, chardev_id):
        return ["-chardev", f"pipe,id={chardev_id},path={self.base}"]

    def close(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds = []


class ProcessPipes:
    """The standard input and output of a process whose output is a serial
    console (QEMU's "-serial mon:stdio" run by a script), in the place of
    SerialPipes."""

    def __init__(self, popen):
        self.to_guest = popen.stdin.fileno()
        self.from_guest = popen.stdout.fileno()
        os.set_blocking(self.to_guest, False)
        os.set_blocking(self.from_guest, False)
        self._popen = popen

    def close(self):
        for f in (self._popen.stdin, self._popen.stdout):
            try:
                f.close()
            except OSError:
                pass


class Console:
    """Reads a QEMU serial chardev's output pipe in a thread.

    Everything read goes to raw_path unchanged and, stripped, to text_path.
    expect() searches the stripped text from the end of the previous match,
    so a sequence of expect() calls also checks the order of the output.
    The console closes when alive() turns false and the pipe is drained.
    """

    def __init__(self, pipes, raw_path, text_path, fatal=None, alive=lambda: True):
        self.fatal = fatal
        self._cond = threading.Condition()
        self._raw = bytearray()
        self._pending = b""  # an escape sequence cut off at a read boundary
        self.text = ""
        self.pos = 0
        self.closed = False
        self._pipes = pipes
        self._alive = alive
        self._stop = False
        self._raw_f = open(raw_path, "wb")
        self._text_f = open(text_path, "w", encoding="utf-8")
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    def _feed(self, chunk):
        data = self._pending + chunk
        self._pending = b""
        esc = data.rfind(b"\x1b")
        if esc >= 0 and len(data) - esc < 32:
            tail = data[esc:]
            if not (_CSI.match(tail) or _ESC.match(tail)):
                self._pending, data = tail, data[:esc]
        return strip_escapes(data)

    def _read(self):
        """The next chunk of output, b"" once QEMU is gone and all is read."""
        fd = self._pipes.from_guest
        while True:
            gone = self._stop or not self._alive()
            ready, _, _ = select.select([fd], [], [], 0 if gone else 0.2)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    return b""
                if chunk:
                    return chunk
            elif gone:
                return b""

    def _reader(self):
        while True:
            chunk = self._read()
            with self._cond:
                if not chunk:
                    self.closed = True
                    self._cond.notify_all()
                    break
                self._raw_f.write(chunk)
                self._raw_f.flush()
                self._raw += chunk
                text = self._feed(chunk)
                self._text_f.write(text)
                self._text_f.flush()
                self.text += text
                self._cond.notify_all()

    def _fatal_match(self):
        if self.fatal is None:
            return None
        return self.fatal.search(self.text)

    def expect(self, pattern, timeout=60, label=None):
        """Wait until pattern (text or compiled regex) appears after the
        previous match; return the match. Fails early on a crash dump or
        when the VM has gone."""
        rx = _compile(pattern)
        what = label or repr(rx.pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self.text, self.pos)
                if m:
                    self.pos = m.end()
                    return m
                f = self._fatal_match()
                if f:
                    raise Crashed(f"crash on console while waiting for {what}: {f.group(0)!r}")
                if self.closed:
                    raise Closed(f"console closed (VM gone) while waiting for {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ExpectTimeout(f"no {what} within {timeout} s")
                self._cond.wait(left)

    def expect_any(self, patterns, timeout=60):
        """Wait for the first of several patterns; return (index, match)."""
        rxs = [_compile(p) for p in patterns]
        alt = re.compile("|".join(f"(?P<_{i}>{r.pattern})" for i, r in enumerate(rxs)),
                         rxs[0].flags if rxs else 0)
        m = self.expect(alt, timeout, label=" or ".join(repr(r.pattern) for r in rxs))
        for i in range(len(rxs)):
            if m.group(f"_{i}") is not None:
                return i, rxs[i].search(m.group(0))
        raise AssertionError("unreachable")

    def seen(self, pattern):
        """The first match of pattern anywhere in the output so far, or None."""
        with self._cond:
            return _compile(pattern).search(self.text)

    def _write(self, data):
        fd = self._pipes.to_guest
        while data:
            select.select([], [fd], [], 1.0)
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                pass
            if self.closed:
                raise Closed("console closed (VM gone) while typing")

    def send(self, data, per_char_delay=0.0):
        """Type at the console: str (UTF-8) or bytes. Ctrl-B is "\\x02"."""
        if isinstance(data, str):
            data = data.encode()
        if per_char_delay <= 0:
            self._write(data)
            return
        for i in range(len(data)):
            self._write(data[i:i + 1])
            time.sleep(per_char_delay)

    def close(self):
        """After QEMU has ended: read what is left, then close."""
        self._stop = True
        self._thread.join(timeout=5)
        self._pipes.close()
        with self._cond:
            if self._pending:
                t = strip_escapes(self._pending)
                self._pending = b""
                self._text_f.write(t)
                self.text += t
            self._raw_f.close()
            self._text_f.close()
