"""What the reliability suites share: the test gateway without its
diagnostics, the program keeping only the tail of its output, local services
that answer a warm-up exchange first, the integrity service and its visitor
(a transfer of pattern bytes checked by SHA-256 both ways), the client's
descriptors and resident size from /proc, and the base class that starts a
service, a gateway and a running tunnel.

VX_REL_SCALE (a factor for sizes and counts, default 1; the sanitizer builds
pass a smaller one) scales the cases through `scaled`.
"""
import hashlib
import os
import random
import resource
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vxtest  # noqa: E402
from vxtest import MIB, RULE, WAIT, ProgramTest, host_port, recv_all, recv_until, wait_until  # noqa: E402

SCALE = float(os.environ.get("VX_REL_SCALE", "1") or "1")
LOST = "Error: Connection to server lost\n"
WARMUP = b"WARMUP\n"  # answered by every local service here, before its own handler


def scaled(n, least=1):
    return max(least, int(n * SCALE))


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 16384) if hard != resource.RLIM_INFINITY else 16384
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except FileNotFoundError:
        return -1


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


class Gateway(vxtest.Gateway):
    """The test gateway without its diagnostics; killed at the end."""

    def __init__(self, *args):
        super().__init__("--quiet", *args)

    stop = vxtest.Gateway.kill


class Client(vxtest.Client):
    """The program; only the tail of long outputs is kept (soak runs print a
    line per request)."""

    def __init__(self, args, env):
        super().__init__(args, env, keep=MIB)


class Service(vxtest.SocketServer):
    """A local service; answers the warm-up exchange before its own handler."""

    def __init__(self, handle, backlog=1024):
        super().__init__(handle, backlog)

    def answered_first(self, conn):
        if conn.recv(7, socket.MSG_PEEK | socket.MSG_WAITALL) != WARMUP:
            return False
        conn.recv(7)
        conn.sendall(b"warm")
        return True


def close_if_connected(gw):
    """The gateway closes the client's connection, unless the client has gone."""
    r = gw.admin("close")
    if r not in ("ok", "error no client connected") and not r.startswith("ok "):
        raise AssertionError("admin 'close': %r" % r)


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def recv_line(conn):
    """One line, byte by byte: what follows it stays in the socket."""
    return recv_until(conn, b"\n", chunk_size=1)


def recv_exact(conn, n, hasher=None):
    got = 0
    while got < n:
        chunk = conn.recv(min(262144, n - got))
        if not chunk:
            break
        got += len(chunk)
        if hasher:
            hasher.update(chunk)
    return got


def quietly(fn, *args):
    """Runs fn(*args) on a daemon thread; a socket error just ends it."""
    def run():
        try:
            fn(*args)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def pattern(seed, n):
    return random.Random(seed).randbytes(n)


def send_chunked(conn, data, rng, delay=0.0):
    pos = 0
    while pos < len(data):
        n = min(len(data) - pos, rng.choice((1, 7, 100, 1500, 8192, 65536, 300000)))
        conn.sendall(data[pos:pos + n])
        pos += n
        if delay:
            time.sleep(delay)


def transfer_service(conn):
    """The integrity service: request "X <up> <down> <seed>\\n" + <up> bytes.
    Answers "OK\\n" + <down> pattern bytes (random chunking) while it reads the
    upload, then "\\n<sha256 of the upload> <bytes read>\\n", then closes."""
    line = recv_line(conn)
    parts = line.split()
    if len(parts) != 4 or parts[0] != b"X":
        if line.startswith(b"GET") or line.startswith(b"PING"):
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")
        return
    up, down, seed = int(parts[1]), int(parts[2]), int(parts[3])
    h = hashlib.sha256()
    result = {}

    def reader():
        result["n"] = recv_exact(conn, up, h)

    t = quietly(reader)
    conn.sendall(b"OK\n")
    send_chunked(conn, pattern(seed, down), random.Random(seed + 1))
    t.join(WAIT)
    conn.sendall(b"\n%s %d\n" % (h.hexdigest().encode(), result.get("n", -1)))


def send_paced(conn, data):
    """At most 64 KiB per 5 ms: a transfer that lasts a known least time."""
    for pos in range(0, len(data), 65536):
        conn.sendall(data[pos:pos + 65536])
        time.sleep(0.005)


def do_transfer(public, up, down, seed, paced=False):
    """One visitor of the integrity service; returns None or a failure text."""
    rng = random.Random(seed + 2)
    upload = pattern(seed + 3, up)
    with socket.create_connection(host_port(public), timeout=WAIT) as s:
        s.sendall(b"X %d %d %d\n" % (up, down, seed))
        sender = quietly(send_paced, s, upload) if paced else quietly(send_chunked, s, upload, rng)
        head = recv_line(s)
        if head != b"OK\n":
            return "bad head %r" % head[:100]
        h = hashlib.sha256()
        got = recv_exact(s, down, h)
        tail = recv_all(s)
        sender.join(WAIT)
    if got != down:
        return "download: %d of %d bytes" % (got, down)
    if h.digest() != hashlib.sha256(pattern(seed, down)).digest():
        return "download checksum differs (%d bytes)" % down
    want = b"\n%s %d\n" % (hashlib.sha256(upload).hexdigest().encode(), up)
    if tail != want:
        return "upload trailer %r, want %r" % (tail[:100], want)
    return None


class Base(ProgramTest):
    API_KEY = "vrex_rel_key"
    TMP_PREFIX = "velmorix-rel-"

    def setUp(self):
        raise_fd_limit()
        super().setUp()
        # An address-sanitized build keeps freed memory in quarantine; a small
        # one keeps the resident size meaningful (ignored by other builds).
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))

    def service(self, handle=transfer_service):
        s = Service(handle)
        self.addCleanup(s.stop)
        self.addCleanup(lambda: self.assertEqual(s.errors, []))
        return s

    def client(self, args):
        c = Client(args, self.env)

        def no_sanitizer_report():
            c.kill()
            c.err.wait_closed()
            self.assertNotIn("Sanitizer", c.err.text())

        self.addCleanup(no_sanitizer_report)
        return c

    def gateway(self, *args):
        gw = Gateway(*args)
        self.addCleanup(gw.stop)
        return gw

    def start(self, handle=transfer_service, mode="tcp", gw_args=()):
        """Service, gateway and a running tunnel; returns (service, gateway, client, public)."""
        svc = self.service(handle)
        gw = self.gateway(*gw_args)
        c = self.client([mode, str(svc.port), "--server", gw.listen])
        c.out.wait_for(r"^" + RULE + r"\n\n")
        public = gw.wait_event("tunnel_created")["public"]
        # One exchange first: whatever the program opens lazily is open now.
        for _ in range(3):
            with socket.create_connection(host_port(public), timeout=WAIT) as s:
                s.sendall(WARMUP)
                self.assertEqual(recv_all(s), b"warm")
        gw.wait_streams_closed()
        wait_until(lambda: svc.active == 0, "the warm-up connections to close")
        self.baseline = wait_until(lambda: fd_count(c.pid) if fd_count(c.pid) > 0 else None, "fds")
        return svc, gw, c, public

    def assert_no_leak(self, gw, c, svc=None):
        """Every stream is gone at the gateway, the client is back to its
        descriptors of before, and the local service holds no connection."""
        gw.wait_streams_closed()
        if svc is not None:
            wait_until(lambda: svc.active == 0, "the local service's connections to close")
        wait_until(lambda: 0 < fd_count(c.pid) <= self.baseline,
                   "the client's descriptors to drop back to %d" % self.baseline, timeout=60)
        self.assertIsNone(c.proc.poll(), "the client ended")

    def assert_lost(self, c, warning=None):
        self.assertEqual(c.finish(), 0)
        err = c.err.text()
        self.assertTrue(err.endswith(LOST), err)
        if warning:
            self.assertIn("Warning: Tunnel closed: %s\n" % warning, err)
        self.assertNotIn("Sanitizer", err)


def background_transfer(public, up, down, seed, paced=False):
    box = {}

    def run():
        try:
            box["result"] = do_transfer(public, up, down, seed, paced=paced)
        except OSError as e:
            box["result"] = "os error: %s" % e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box
