"""The direct HTTPS server through its driver (velmorix-direct-serve https),
with curl and openssl s_client as visitors and local HTTP services on
loopback. Each run re-executes itself in a network namespace of its own (lo
only, as root), so the server binds 0.0.0.0:443 and nothing leaves the
machine. A test CA and its leaves are made with openssl by the run. What is
relayed, its limits, routes and bad input are https_relay_test.py's, on this
set-up.

Environment (set by CTest): DIRECT_SERVE (the driver program), VX_SANITIZED
(1 in a sanitizer build).
Usage: https_e2e_test.py [TestClass[.test] ...]
"""
import atexit
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from vxtest import WAIT, Lines, SocketServer, TestCa, run_classes, wait_until  # noqa: E402

DIRECT_SERVE = os.environ.get("DIRECT_SERVE", "")
BASE = "example.test"
APP = "app." + BASE
OTHER = "other." + BASE
MIB = 1024 * 1024

PROBE_REPLY = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK"
MISSING_HOST_REPLY = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\n\r\nMissing Host header"
NO_ROUTE_REPLY = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 17\r\n\r\nNo route for host"


def enter_namespace():
    """Re-runs this script in a new network namespace with lo up."""
    if os.environ.get("VX_DIRECT_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        print("skipped: a network namespace needs root")
        sys.exit(77)
    env = dict(os.environ, VX_DIRECT_NETNS="1")
    # The script that runs (this one or another that shares its set-up).
    os.execvpe("unshare", ["unshare", "--net", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


class Pki:
    """A test CA and leaves for app.<base> and other.<base> (ECDSA P-256)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velmorix-direct-pki-")
        atexit.register(shutil.rmtree, self.dir, True)
        ca = TestCa(self.dir)
        self.ca = ca.cert
        for sub in ("app", "other"):
            host = sub + "." + BASE
            ca.leaf(sub, host, ["subjectAltName=DNS:" + host])
        with open(self.path("garbage.pem"), "w") as f:
            f.write("this is not PEM\n")

    def path(self, name):
        return os.path.join(self.dir, name)

    def cert(self, sub):
        return self.path(sub + ".pem")

    def key(self, sub):
        return self.path(sub + ".key")


PKI = None


def pki():
    global PKI
    if PKI is None:
        PKI = Pki()
    return PKI


# ---- visitors ---------------------------------------------------------------

def curl(host, path="/", *extra):
    return subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "--resolve", host + ":443:127.0.0.1",
                           "--cacert", pki().ca, *extra, "https://" + host + path],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT + 10)


def s_client(data, servername=APP, *extra):
    """Sends `data` over TLS as it is; returns (exit code, bytes received
    until the server closed)."""
    args = ["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", pki().ca,
            "-connect", "127.0.0.1:443", *extra]
    args += ["-noservername"] if servername is None else ["-servername", servername]
    r = subprocess.run(args, input=data, capture_output=True, timeout=WAIT)
    return r.returncode, r.stdout


def tls_connect(host=APP):
    ctx = ssl.create_default_context(cafile=pki().ca)
    raw = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
    return ctx.wrap_socket(raw, server_hostname=host)


def tls_recv_until_closed(conn):
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            return data, False
        if not chunk:
            return data, True  # close_notify
        data += chunk


def split_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


# ---- local services ---------------------------------------------------------

def read_request(conn, rest=b""):
    """One request head and its Content-Length body; None at the end."""
    data = rest
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, data = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(data) < length:
        chunk = conn.recv(262144)
        if not chunk:
            break
        data += chunk
    return head, data[:length], data[length:]


def reply(conn, body, extra=b""):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (len(body), extra) + body)


class Echo(SocketServer):
    """Answers one request with JSON: its head (Base64), body length and
    SHA-256; then closes."""

    def __init__(self):
        self.requests = 0
        super().__init__(self.serve)

    def serve(self, conn):
        req = read_request(conn)
        if req is None:
            return
        with self.lock:
            self.requests += 1
        head, body, _ = req
        reply(conn, json.dumps({"head": base64.b64encode(head).decode(), "len": len(body),
                                "sha256": hashlib.sha256(body).hexdigest()}).encode(), b"Connection: close\r\n")


class Named(SocketServer):
    """Answers every request of a connection with its name (keep-alive)."""

    def __init__(self, name):
        self.name = name.encode()
        super().__init__(self.serve)

    def serve(self, conn):
        rest = b""
        while True:
            req = read_request(conn, rest)
            if req is None:
                return
            rest = req[2]
            reply(conn, self.name)


def json_of(data):
    head, body = split_reply(data)
    assert head.startswith(b"HTTP/1.1 200 OK"), data[:200]
    return json.loads(body)


# ---- the driver -------------------------------------------------------------

class Serve:
    """The driver in this namespace on port 443, with stdin commands."""

    def __init__(self, certs=("app", "other"), routes=None, args=()):
        cmd = [DIRECT_SERVE, "https", "--port", "443", "--base-domain", BASE]
        for sub in certs:
            cmd += ["--cert", "%s,%s,%s" % (sub, pki().cert(sub), pki().key(sub))]
        for sub, addr in (routes or {}).items():
            cmd += ["--route", "%s=%s" % (sub, addr)]
        env = dict(os.environ, NO_COLOR="1", VELMORIX_LOG="velmorix=debug")
        self.proc = subprocess.Popen(cmd + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.out = Lines(self.proc.stdout)
        self.out.wait_for(r'^\{"listening":443\}$')
        self.replies = 0
        self.stats()
        self.baseline = self.fds()
        self.baseline_names = self.fd_names()

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def fd_names(self):
        names = []
        for fd in sorted(os.listdir("/proc/%d/fd" % self.proc.pid), key=int):
            try:
                names.append(fd + "=" + os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)))
            except OSError:
                pass
        return names

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.replies += 1
        n = self.replies

        def nth():
            found = re.findall(r"^(?:ok|error).*$", self.out.text(), re.M)
            return found[n - 1] if len(found) >= n else None
        return wait_until(nth, "reply to " + line)

    def ok(self, line):
        r = self.cmd(line)
        assert r.startswith("ok"), r
        return r

    def stats(self):
        return json.loads(self.ok("stats")[3:])

    def wait_settled(self):
        """No connection task and no descriptor beyond those at start."""
        try:
            wait_until(lambda: self.stats()["connections"] == 0 and self.fds() == self.baseline,
                       "the server to hold no connection", step=0.05)
        except AssertionError:
            log = "\n".join(l for l in self.out.text().splitlines() if not l.startswith("ok {"))
            raise AssertionError("the server still holds connections (%s, fds %s, at start %s); its log:\n%s"
                                 % (self.stats(), self.fd_names(), self.baseline_names, log[-4000:]))

    def log_count(self, pattern):
        return len(re.findall(pattern, self.out.text(), re.M))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.wait_closed()


class DirectTest(unittest.TestCase):
    """A driver with certificates for app and other, app routed to an Echo
    service; after each test the server holds no extra descriptor or task."""

    ARGS = ()

    def setUp(self):
        self.assertTrue(DIRECT_SERVE, "DIRECT_SERVE must be set")
        self.echo = self.service(Echo())
        self.serve = Serve(routes={"app": "127.0.0.1:%d" % self.echo.port}, args=self.ARGS)
        self.addCleanup(self.serve.stop)

    def tearDown(self):
        if self.serve.proc.poll() is None:
            self.serve.wait_settled()
        for s in self.services:
            self.assertEqual(s.errors, [])

    def service(self, s):
        if not hasattr(self, "services"):
            self.services = []
        self.services.append(s)
        self.addCleanup(s.stop)
        return s


class Probe(DirectTest):
    def test_probe_answers_before_host_routing(self):
        cases = [
            ("no Host line", b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n", PROBE_REPLY),
            ("marker inside a body",
             b"POST /x HTTP/1.1\r\nHost: app.example.test\r\nContent-Length: 26\r\n\r\nGET /.well-known/p2p-probe",
             PROBE_REPLY),
            ("marker in lower case is no probe", b"get /.well-known/p2p-probe HTTP/1.1\r\n\r\n", MISSING_HOST_REPLY),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                rc, out = s_client(request)
                self.assertEqual(out, expected)
        self.assertEqual(self.echo.requests, 0)  # none of them reached the service


class Sni(DirectTest):
    def test_exact_name_picks_the_certificate(self):
        r = curl(APP, "/hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(base64.b64decode(json.loads(r.stdout)["head"]).startswith(b"GET /hello HTTP/1.1\r\n"))
        # other has a certificate but no route: the handshake succeeds, the reply is the 502.
        rc, out = s_client(b"GET / HTTP/1.1\r\nHost: other.example.test\r\n\r\n", OTHER)
        self.assertEqual(out, NO_ROUTE_REPLY)

    def test_missing_or_unknown_names_fail_the_handshake(self):
        before = self.serve.log_count(r"^DEBUG TLS handshake failed: ")
        cases = [("unknown name", "nope.example.test"), ("no name", None),
                 ("name in upper case", "APP.example.test"), ("another base domain", "app.example.other")]
        for name, servername in cases:
            with self.subTest(name):
                rc, out = s_client(b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n", servername)
                self.assertNotEqual(rc, 0)
                self.assertEqual(out, b"")
        r = curl("nope.example.test", "/", "-k")
        self.assertEqual(r.returncode, 35, r.stderr)  # TLS handshake failure, even without verification
        wait_until(lambda: self.serve.log_count(r"^DEBUG TLS handshake failed: .* peer_addr=127\.0\.0\.1:\d+$")
                   >= before + len(cases) + 1, "a handshake failure per case")

    def test_tls12_alone_and_no_alpn(self):
        rc, out = s_client(b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n", APP, "-tls1_2")
        self.assertEqual(out, PROBE_REPLY)
        r = curl(APP, "/", "--tlsv1.2", "--tls-max", "1.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        # h2 offered by ALPN: none is chosen, the visitor speaks HTTP/1.1.
        r = curl(APP, "/", "--http2", "-o", "/dev/null", "-w", "%{http_version}")
        self.assertEqual((r.returncode, r.stdout), (0, b"1.1"), r.stderr)


class HostRouting(DirectTest):
    def test_host_line_picks_the_route(self):
        pad = b"X-Pad: " + b"a" * 9000 + b"\r\n"
        cases = [
            ("no Host", b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", MISSING_HOST_REPLY),
            ("empty value", b"GET / HTTP/1.1\r\nHost:\r\n\r\n", NO_ROUTE_REPLY),
            ("unknown subdomain", b"GET / HTTP/1.1\r\nHost: nope.example.test\r\n\r\n", NO_ROUTE_REPLY),
            ("case of the subdomain counts", b"GET / HTTP/1.1\r\nHOST: App.example.test:443\r\n\r\n", NO_ROUTE_REPLY),
            ("a leading blank is no Host line", b"GET / HTTP/1.1\r\n Host: app.example.test\r\n\r\n",
             MISSING_HOST_REPLY),
            ("beyond the first 8192 bytes", b"GET / HTTP/1.1\r\n" + pad + b"Host: app.example.test\r\n\r\n",
             MISSING_HOST_REPLY),
            ("bracketed IPv6", b"GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", NO_ROUTE_REPLY),
            ("padded value", b"GET / HTTP/1.1\r\nHost:   app.example.test   \r\n\r\n", None),
            ("host name case after the subdomain is free", b"GET / HTTP/1.1\r\nhost: app.EXAMPLE.test\r\n\r\n", None),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                rc, out = s_client(request)
                if expected is None:
                    self.assertEqual(base64.b64decode(json_of(out)["head"]) + b"\r\n\r\n", request)
                else:
                    self.assertEqual(out, expected)


class LoadCert(DirectTest):
    def test_failures_keep_the_table(self):
        p = pki()
        cases = [
            ("no CERTIFICATE block", p.key("app"), p.key("app"), "error no certificates found in PEM"),
            ("garbage", p.path("garbage.pem"), p.key("app"), "error no certificates found in PEM"),
            ("no key", p.cert("app"), p.cert("app"), "error no private key found in PEM"),
            ("the key of another leaf", p.cert("app"), p.key("other"),
             "error failed to create signing key: key values mismatch"),
        ]
        for name, cert, key, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.serve.cmd("cert app %s %s" % (cert, key)), expected)
        self.assertEqual(self.serve.stats()["certs"], 2)
        r = curl(APP)  # the certificate loaded at start still serves
        self.assertEqual(r.returncode, 0, r.stderr)
        self.serve.ok("cert app %s %s" % (p.cert("app"), p.key("app")))  # replacing it is fine
        self.assertEqual(self.serve.stats()["certs"], 2)

    def test_start_fails_with_the_loader_text(self):
        r = subprocess.run([DIRECT_SERVE, "https", "--port", "443", "--cert",
                            "app,%s,%s" % (pki().cert("app"), pki().key("other"))],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Error: failed to create signing key: key values mismatch", r.stderr)



if __name__ == "__main__":
    if sys.argv[1:] != ["--list-classes"]:
        enter_namespace()
    run_classes(sys.argv[1:], sys.modules[__name__])
