#!/usr/bin/env python3
"""End-to-end runs of the direct-path HTTP/3 server (velmorix-direct-serve h3)
with real HTTP/3 clients: the Go client (tests/direct/h3client, quic-go, which
checks certificates against a test CA) and ngtcp2's gtlsclient (smoke only).

Usage: h3_e2e_test.py CLASS [CLASS...]

Environment (set by CTest): DIRECT_SERVE, H3CLIENT; gtlsclient on PATH.

Each run re-executes itself in a network namespace of its own (unshare -n,
loopback only, gone when the run ends), as root, so the server can take its
fixed port 4433 on 0.0.0.0 and no packet can leave the machine. A test CA and
leaf certificates come from openssl; local services are Python HTTP servers.
"""
import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vxtest import MIB, Lines, TestCa, wait_until, run_classes  # noqa: E402

DIRECT_SERVE = os.environ.get("DIRECT_SERVE", "")
H3CLIENT = os.environ.get("H3CLIENT", "")
SANITIZED = os.environ.get("VX_SANITIZED", "") not in ("", "0")  # memory figures mean nothing then
WAIT = 120  # hang guard only
PORT = 4433
DOMAIN = "tunnels.test"
NAMES = ("a", "b", "app")


def pattern(n):
    """The bytes the Go client sends for -body-size N: 0..255 repeating."""
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def sha(b):
    return hashlib.sha256(b).hexdigest()


class Certs(TestCa):
    """A test CA and one leaf per name (<name>.tunnels.test)."""

    def __init__(self, folder):
        super().__init__(folder)
        for n in NAMES:
            self.leaf(n, "%s.%s" % (n, DOMAIN), ["subjectAltName=DNS:%s.%s" % (n, DOMAIN)])


class Service:
    """A local HTTP/1.1 service on 127.0.0.1 that records what it receives.
    Paths: /echo (JSON of the request), /big?n=N (N pattern bytes), /chunked,
    /marker (its own x-tunnel-mode), /redirect (302 with Set-Cookie), /slow
    (answers once `gate` is set), /hold (answers once `release` is set)."""

    def __init__(self):
        self.requests = []
        self.gate = threading.Event()
        self.release = threading.Event()
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def body(self):
                n = int(self.headers.get("content-length") or 0)
                h, left = hashlib.sha256(), n
                while left:
                    b = self.rfile.read(min(left, 1 << 20))
                    if not b:
                        break
                    h.update(b)
                    left -= len(b)
                return h.hexdigest(), n - left

            def reply(self, status, body, fields=()):
                self.send_response(status)
                for k, v in fields:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self):
                try:
                    self.answer()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server dropped the exchange (its visitor left)

            def answer(self):
                digest, n = self.body()
                rec = {"method": self.command, "target": self.path, "headers": list(self.headers.items()),
                       "body_sha256": digest, "body_len": n}
                svc.requests.append(rec)
                path = self.path.split("?")[0]
                if path == "/big":
                    size = int(self.path.split("n=")[1])
                    self.send_response(200)
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    block = pattern(1 << 20)
                    left = size
                    while left:
                        k = min(left, len(block))
                        self.wfile.write(block[:k])
                        left -= k
                elif path == "/chunked":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.send_header("Connection", "keep-alive")
                    self.end_headers()
                    for piece in (b"hello ", b"chunked ", b"world"):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.write(b"0\r\n\r\n")
                elif path == "/marker":
                    self.reply(200, b"marked", [("X-Tunnel-Mode", "local")])
                elif path == "/redirect":
                    self.reply(302, b"", [("Location", "/elsewhere"), ("Set-Cookie", "sid=42; Path=/")])
                elif path == "/slow":
                    svc.gate.wait(WAIT)
                    self.reply(200, b"slow")
                elif path == "/hold":
                    svc.release.wait(WAIT)
                    self.reply(200, b"held")
                else:
                    self.reply(200, json.dumps(rec).encode(), [("Content-Type", "application/json")])

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.addr = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.gate.set()
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class Server:
    """velmorix-direct-serve h3 with debug logs; commands on its standard input."""

    def __init__(self, certs, routes, port=PORT, extra=()):
        env = dict(os.environ, VELMORIX_LOG="velmorix=debug", NO_COLOR="1")
        args = [DIRECT_SERVE, "h3", "--port", str(port), "--cert", certs.path("a.pem"), "--key", certs.path("a.key")]
        for sub, addr in routes.items():
            args += ["--route", "%s=%s" % (sub, addr)]
        self.proc = subprocess.Popen(args + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.out = Lines(self.proc.stdout)
        self.replies = 0

    def wait_started(self):
        return int(self.out.wait_for(r'^\{"listening":(\d+)\}$').group(1))

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.replies += 1
        wait_until(lambda: len(self.reply_lines()) >= self.replies, "reply to " + line, WAIT)
        return self.reply_lines()[self.replies - 1]

    def reply_lines(self):
        return [l for l in self.out.text().splitlines() if l == "ok" or l.startswith("error ")]

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.wait_closed(10)
        return self.out.text()


class H3Test(unittest.TestCase):
    def setUp(self):
        self.assertTrue(DIRECT_SERVE and H3CLIENT, "DIRECT_SERVE and H3CLIENT must be set")
        self.tmp = tempfile.mkdtemp(prefix="velmorix-h3-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.certs = Certs(self.tmp)
        self.svc = Service()
        self.addCleanup(self.svc.stop)

    def server(self, routes=None, **kw):
        s = Server(self.certs, {"a": self.svc.addr} if routes is None else routes, **kw)
        self.addCleanup(s.close)
        s.wait_started()
        return s

    def client(self, *urls, args=(), timeout=WAIT):
        """Runs the Go client; returns its JSON lines, in the order they ended."""
        cmd = [H3CLIENT, "-ca", self.certs.path("ca.pem"), "-connect", "127.0.0.1:%d" % PORT, *args]
        for u in urls:
            cmd += ["-url", "https://%s.%s%s" % (u[0], DOMAIN, u[1]) if isinstance(u, tuple) else u]
        r = subprocess.run(cmd, capture_output=True, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return [json.loads(l) for l in r.stdout.decode().splitlines() if l.strip()]

    def get(self, sub, path, args=()):
        (res,) = self.client((sub, path), args=args)
        return res


class Requests(H3Test):
    def test_get_reaches_the_local_service_and_carries_the_marker(self):
        self.server()
        res = self.get("a", "/echo/x?y=1")
        self.assertEqual(res.get("error"), None)
        self.assertEqual(res["status"], 200)
        self.assertEqual(res["headers"]["X-Tunnel-Mode"], ["p2p-quic"])
        seen = json.loads(res["body"])
        self.assertEqual(seen["method"], "GET")
        self.assertEqual(seen["target"], "/echo/x?y=1")
        fields = {k.lower(): v for k, v in seen["headers"]}
        self.assertEqual(fields["host"], self.svc.addr)
        self.assertEqual(fields["accept"], "*/*")

    def test_routing_and_local_failures(self):
        down = socket.socket()
        down.bind(("127.0.0.1", 0))  # bound, not listening: connections are refused
        self.addCleanup(down.close)
        s = self.server({"a": self.svc.addr, "app": self.svc.addr,
                         "b": "127.0.0.1:%d" % down.getsockname()[1]})
        for name in ("app", "b"):
            s.command("cert %s %s %s %s" % (name, DOMAIN, self.certs.path(name + ".pem"), self.certs.path(name + ".key")))
        # The first label decides, letter case included: App is not app.
        res = self.get("App", "/echo")
        self.assertEqual((res["status"], res["body"]), (502, "No route for host"))
        self.assertFalse(res.get("headers"))
        res = self.get("app", "/echo")
        self.assertEqual(res["status"], 200)
        res = self.get("b", "/echo")
        self.assertEqual(res["status"], 502)
        self.assertTrue(res["body"].startswith("Local service error: "), res["body"])
        self.assertIn("Connection refused", res["body"])
        self.assertFalse(res.get("headers"))

    def test_other_methods_go_out_as_get(self):
        s = self.server()
        (res,) = self.client(("a", "/echo"), args=["-method", "PROPFIND"])
        self.assertEqual(json.loads(res["body"])["method"], "GET")
        self.assertEqual(self.svc.requests[-1]["method"], "GET")
        s.out.wait_for(r"H3 request host=a\.tunnels\.test subdomain=a method=PROPFIND path=/echo")

    def test_answer_fields(self):
        self.server()
        res = self.get("a", "/marker")
        self.assertEqual(res["headers"]["X-Tunnel-Mode"], ["local", "p2p-quic"])
        res = self.get("a", "/chunked")
        self.assertEqual((res["status"], res["body"]), (200, "hello chunked world"))
        self.assertNotIn("Transfer-Encoding", res["headers"])
        self.assertNotIn("Connection", res["headers"])
        res = self.get("a", "/redirect")
        self.assertEqual(res["status"], 302)
        self.assertEqual(res["headers"]["Location"], ["/elsewhere"])
        self.assertEqual(res["headers"]["Set-Cookie"], ["sid=42; Path=/"])
        self.assertEqual([r["target"] for r in self.svc.requests], ["/marker", "/chunked", "/redirect"])

    def test_request_fields(self):
        self.server()
        res = self.get("a", "/echo", args=["-H", "Cookie: a=1", "-H", "Cookie: b=2", "-H", "Accept: text/plain",
                                           "-H", "X-Twice: 1", "-H", "X-Twice: 2", "-H", "Te: trailers"])
        fields = json.loads(res["body"])["headers"]
        lower = [(k.lower(), v) for k, v in fields]
        self.assertIn(("cookie", "a=1; b=2"), lower)
        self.assertEqual([v for k, v in lower if k == "accept"], ["text/plain"])
        self.assertEqual([v for k, v in lower if k == "x-twice"], ["1", "2"])
        self.assertNotIn("te", [k for k, _ in lower])


    def test_header_section_over_the_limit_gets_431_alone(self):
        s = self.server()
        # (fields, bytes each, status): the limit is the 64 KiB the server
        # announces, counted as SETTINGS counts it (32 bytes more per field).
        # One field of a megabyte is far more than the HTTP/3 layer itself
        # takes in one field.
        cases = [(1, 66 * 1000, 431), (300, 1024, 431), (1, 1000 * 1000, 431), (50, 1024, 200), (1, 65000, 200)]
        for count, size, status in cases:
            before = len(self.svc.requests)
            first, second = self.client(("a", "/echo?big"), ("a", "/echo?after"),
                                        args=["-sequential", "-first-fields", str(count),
                                              "-first-field-size", str(size)])
            self.assertEqual((first.get("error"), first.get("status")), (None, status), (count, size))
            # The next request on the same connection is served as usual.
            self.assertEqual((second.get("error"), second["status"]), (None, 200), (count, size))
            targets = [r["target"] for r in self.svc.requests[before:]]
            if status == 431:
                self.assertEqual(first["body"], "Request header fields too large")
                self.assertFalse(first.get("headers"))
                self.assertEqual(targets, ["/echo?after"], "nothing of the large request reached the service")
            else:
                self.assertEqual(targets, ["/echo?big", "/echo?after"])
                pads = [v for k, v in self.svc.requests[before]["headers"] if k.lower().startswith("x-pad-")]
                self.assertEqual([len(v) for v in pads], [size] * count)
        text = s.close()
        # One connection per run: no request took its connection with it.
        self.assertEqual(text.count("QUIC connection established"), len(cases))
        self.assertEqual(text.count("H3 resolve request error: request header section over 65536 bytes"), 3)


class Bodies(H3Test):
    def test_uploads_with_and_without_length(self):
        s = self.server()
        body = pattern(3 * 1000 * 1000)
        for args in (["-with-length"], []):
            (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(len(body)), *args])
            seen = json.loads(res["body"])
            self.assertEqual((seen["body_sha256"], seen["body_len"]), (sha(body), len(body)), args)
            self.assertEqual([v for k, v in seen["headers"] if k.lower() == "content-length"], [str(len(body))])
            self.assertNotIn("transfer-encoding", [k.lower() for k, _ in seen["headers"]])
        # Beyond the cap without a length: 413, and nothing reaches the service.
        before = len(self.svc.requests)
        (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(65 * MIB)])
        self.assertEqual(res["status"], 413)
        self.assertFalse(res.get("headers"))
        self.assertEqual(len(self.svc.requests), before)
        # The connection window survives the unread rest: the server goes on serving.
        self.assertEqual(self.get("a", "/echo")["status"], 200)

    def test_held_bodies_share_a_budget_per_address(self):
        self.server(extra=["--held-budget-mib", "4"])
        (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(3 * MIB)])
        self.assertEqual(json.loads(res["body"])["body_len"], 3 * MIB)
        # Beyond the address's budget: 503, and nothing reaches the service.
        before = len(self.svc.requests)
        (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(5 * MIB)])
        self.assertEqual(res["status"], 503)
        self.assertEqual(len(self.svc.requests), before)
        # What it held was given back: the next one fits again.
        (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(3 * MIB)])
        self.assertEqual(res["status"], 200)

    def test_64_mib_each_way_with_bounded_memory(self):
        s = self.server()
        n = 64 * MIB
        res = self.get("a", "/big?n=%d" % n)
        self.assertEqual((res["status"], res["body_len"], res["body_sha256"]), (200, n, sha(pattern(n))))
        (res,) = self.client(("a", "/echo"), args=["-method", "POST", "-body-size", str(n), "-with-length"])
        seen = json.loads(res["body"])
        self.assertEqual((seen["body_len"], seen["body_sha256"]), (n, sha(pattern(n))))
        # Both bodies streamed: the server never held either of them.
        if not SANITIZED:
            self.assertLess(s.peak_kib(), 48 * 1024)

    def test_parallel_requests_do_not_wait_for_a_slow_one(self):
        self.server()
        svc = self.svc

        def release_when_fast_ones_done():
            wait_until(lambda: len([r for r in svc.requests if r["target"].startswith("/echo")]) >= 2, "fast", WAIT)
            time.sleep(0.2)
            svc.gate.set()

        threading.Thread(target=release_when_fast_ones_done, daemon=True).start()
        results = self.client(("a", "/slow"), ("a", "/echo?1"), ("a", "/echo?2"))
        self.assertEqual([r["status"] for r in results], [200, 200, 200])
        self.assertEqual(results[-1]["body"], "slow")


class Certificates(H3Test):
    def test_each_tunnel_presents_its_own_certificate(self):
        s = self.server({"a": self.svc.addr, "b": self.svc.addr})
        # Before b's certificate is loaded, b.tunnels.test gets a's and the check fails.
        res = self.get("b", "/echo")
        self.assertIn("x509", res.get("error", ""))
        self.assertEqual(s.command("cert b %s %s %s" % (DOMAIN, self.certs.path("b.pem"), self.certs.path("b.key"))),
                         "ok")
        self.assertEqual(self.get("b", "/echo")["status"], 200)
        self.assertEqual(self.get("a", "/echo")["status"], 200)
        # Removing b's route drops its certificate too.
        self.assertEqual(s.command("unroute b"), "ok")
        self.assertIn("x509", self.get("b", "/echo").get("error", ""))
        # A bad certificate is refused and changes nothing.
        self.assertTrue(s.command("cert a %s %s %s" % (DOMAIN, self.certs.path("a.pem"),
                                                          self.certs.path("b.key"))).startswith("error "))
        self.assertEqual(self.get("a", "/echo")["status"], 200)

    def test_alpn_other_than_h3_is_refused(self):
        self.server()
        (res,) = self.client(args=["-alpn", "h2", "-servername", "a." + DOMAIN])
        self.assertIn("0x178", res["error"])  # crypto error: no_application_protocol


class Lifecycle(H3Test):
    def test_stop_closes_connections_and_frees_the_port(self):
        s = self.server()
        out = {}

        def held():
            out["r"] = self.client(("a", "/hold"))

        t = threading.Thread(target=held)
        t.start()
        wait_until(lambda: any(r["target"] == "/hold" for r in self.svc.requests), "held request", WAIT)
        self.assertEqual(s.command("stop"), "ok")
        t.join(WAIT)
        (res,) = out["r"]
        self.assertIn("Application error 0x0: shutdown", res["error"])
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", PORT))
        u.close()
        s.out.wait_for(r"P2P QUIC server shutting down\n.*P2P QUIC server stopped")
        self.assertEqual(s.command("stop"), "ok")
        self.assertEqual(s.close().count("P2P QUIC server stopped"), 1)

    def test_goaway_ends_with_h3_no_error(self):
        s = self.server()
        (res,) = self.client(args=["-goaway", "-servername", "a." + DOMAIN])
        self.assertIn("Application error 0x100: Connection was closed by the server", res["error"])
        s.out.wait_for(r"H3 connection closed gracefully")

    def test_taken_port_fails_start_without_firewall_step(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", PORT))
        self.addCleanup(u.close)
        s = Server(self.certs, {}, extra=["--firewall"])
        self.addCleanup(s.close)
        s.out.wait_for(r'^Error: Address already in use \(os error 98\)$')
        text = s.close()
        self.assertNotIn("firewall", text)
        self.assertNotIn("server started", text)
        self.assertNotEqual(s.proc.returncode, 0)

    def test_firewall_step_is_skipped_off_windows(self):
        s = Server(self.certs, {}, extra=["--firewall"])
        self.addCleanup(s.close)
        s.wait_started()
        s.out.wait_for(r"firewall step skipped \(not Windows\) port=4433\n(.|\n)*P2P QUIC/HTTP3 server started")

    def test_bad_datagrams_leave_the_server_serving(self):
        self.server()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        for d in (b"", b"", b"\x00", b"\xc0" + b"\x00" * 1300, b"\xff" * 1200, os.urandom(1350), b"\x40" + b"\x01" * 40,
                  b"\xc0\x00\x00\x00\x01\x14" + b"\x00" * 1200):
            u.sendto(d, ("127.0.0.1", PORT))
        self.assertEqual(self.get("a", "/echo")["status"], 200)

    def test_gtlsclient_smoke(self):
        self.server()
        down = os.path.join(self.tmp, "download")
        os.mkdir(down)
        r = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + down, "127.0.0.1",
                            str(PORT), "https://a.%s/echo" % DOMAIN], capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-2000:])
        with open(os.path.join(down, "echo"), "rb") as f:
            self.assertEqual(json.loads(f.read())["method"], "GET")


class Flood(H3Test):
    def test_spoofed_handshakes_cannot_lock_visitors_out(self):
        """One captured Initial replayed under fresh connection ids from 41
        source addresses (127.0.0.1, the visitor's own, among them) and
        forged Retry tokens from one more, while a real visitor makes
        requests."""
        s = self.server()
        cmd = [H3CLIENT, "-flood", "-connect", "127.0.0.1:%d" % PORT, "-servername", "a." + DOMAIN,
               "-flood-sources", "40", "-flood-rate", "400", "-flood-seconds", "4"]
        flood = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(flood.kill)
        time.sleep(1)  # the server is well past its threshold by now
        served = 0
        while flood.poll() is None:
            (first, second) = self.client(("a", "/echo?during"), ("a", "/echo?again"), args=["-sequential"])
            self.assertEqual((first.get("error"), first.get("status")), (None, 200))
            self.assertEqual((second.get("error"), second.get("status")), (None, 200))
            served += 1
        out, err = flood.communicate(timeout=WAIT)
        self.assertEqual(flood.returncode, 0, err.decode())
        report = json.loads(out.decode())
        self.assertGreaterEqual(served, 1)
        self.assertGreater(report["sent"], 1000, report)
        # Handshakes from unproven addresses stop at the threshold; everyone
        # else was asked to prove the address first.
        self.assertLessEqual(report["handshakes"], 64, report)
        # (A loaded machine may drop some of the flood before the server sees it.)
        self.assertGreater(report["retries"], report["sent"] // 4, report)
        # A forged token opens nothing and gets one small close.
        self.assertEqual(report["forged_other"], 0, report)
        self.assertGreater(report["forged_close"], 0, report)
        # Never more than three times what an unproven address sent.
        self.assertLessEqual(report["max_ratio"], 3.0, report)
        self.assertEqual(self.get("a", "/echo")["status"], 200)


def in_own_namespace():
    """Re-runs this script in a new network namespace with only loopback up."""
    if os.environ.get("VX_H3_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, VX_H3_NETNS="1")
    r = subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env=env)
    sys.exit(r.returncode)


if __name__ == "__main__":
    if sys.argv[1:] != ["--list-classes"]:
        in_own_namespace()
    run_classes(sys.argv[1:], sys.modules[__name__])
