#!/usr/bin/env python3
"""End-to-end runs of `velmorix http` / `velmorix tcp` against the test gateway.

Usage: e2e_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX (the program), TEST_GATEWAY (the
velmorix-test-gateway program).

Everything runs on loopback: the test gateway with its admin port, local
services started here (http.server and small socket servers), and curl or a
plain socket as the visitor on the tunnel's loopback "public" port. Each run
gets its own configuration folder (XDG_CONFIG_HOME) with a key stored by
`velmorix login`, NO_COLOR and no terminal, so the output is plain text.
The version check at start goes to a loopback port where nothing listens.
"""
import hashlib
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vxtest import (RULE, Client, Gateway, Process, ProgramTest, SocketServer, host_port,  # noqa: E402
                    recv_all, recv_until, run_classes)

# Hang guards only; nothing here depends on timing.
WAIT = 60
CONNECT_REFUSED = "Connection refused (os error 111)"
NO_DATA_502 = (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 47\r\n"
               b"Connection: close\r\n\r\nLocal service closed without sending a response")


def connect_failure_502(text):
    body = ("Failed to connect to local service: " + text).encode()
    return (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FileServer:
    """http.server on 127.0.0.1 serving a folder."""

    def __init__(self, root):
        handler = lambda *a, **kw: QuietHandler(*a, directory=root, **kw)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def visit_raw(public, payload, half_close=False):
    """Sends `payload` on a plain connection and returns everything that comes back."""
    with socket.create_connection(host_port(public), timeout=WAIT) as s:
        s.sendall(payload)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return recv_all(s)


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=WAIT + 10)
    return r


def request_line(label, method, path, status):
    return r"^\d\d:\d\d:\d\d \[%s\] %s %s %d \d+ms$" % (re.escape(label), re.escape(method), re.escape(path), status)


class Base(ProgramTest):
    """A configuration folder with a stored key; helpers that clean up."""

    API_KEY = "vrex_e2e_key"
    TMP_PREFIX = "velmorix-e2e-"

    def gateway(self, *args):
        g = Gateway(*args)
        self.addCleanup(g.stop)
        return g

    def client(self, *args):
        c = Client(list(args), self.env)
        self.addCleanup(c.kill)
        return c

    def files(self, files):
        root = os.path.join(self.tmp, "www")
        os.makedirs(root, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        s = FileServer(root)
        self.addCleanup(s.stop)
        return s

    def service(self, handle):
        s = SocketServer(handle)
        self.addCleanup(s.stop)
        return s

    def tunnel(self, gw, *args):
        """Starts the program and waits for the tunnel block; returns (client, tunnel event)."""
        c = self.client(*args, "--server", gw.listen)
        c.out.wait_for(r"^" + RULE + r"\n\n")
        t = gw.wait_event("tunnel_created")
        return c, t

    def end_with_ctrl_c(self, c):
        c.interrupt()
        self.assertEqual(c.finish(), 0)
        self.assertIn("\n  Shutting down gracefully...\n", c.err.text())
        self.assertNotIn("Press Enter", c.out.text())


class HttpTunnel(Base):
    def test_block_request_lines_and_ctrl_c(self):
        site = self.files({"index.html": b"hello from e2e\n"})
        gw = self.gateway("--api-key", "vrex_e2e_key")  # the key stored by login is the one sent
        c, t = self.tunnel(gw, "http", str(site.port))
        clients = json.loads(gw.admin("clients").split(" ", 1)[1])
        self.assertEqual([(x["client_version"], x["compression"]) for x in clients], [("0.1.14", ["gzip"])])
        out = c.out.text()
        block = "\n".join(["Tunnel established!", "", "  Forwarding: " + t["url"],
                           "  Local:     http://localhost:%d" % site.port, "  Subdomain: " + t["subdomain"], "",
                           "Press Ctrl+C to stop the tunnel", RULE, ""])
        self.assertIn(block + "\n", out)
        self.assertNotIn("\x1b", out)  # NO_COLOR, no terminal: plain text
        self.assertRegex(out, r"(?m)^  v 0\.1\.14$")
        self.assertRegex(out, r"(?m)^ INFO connecting to %s\.\.\.$" % re.escape(gw.listen))

        r = curl("http://%s/index.html" % t["public"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"hello from e2e\n")
        c.out.wait_for(request_line(t["subdomain"], "GET", "/index.html", 200))

        r = curl("-o", os.devnull, "-w", "%{http_code}", "http://%s/missing?q=1" % t["public"])
        self.assertEqual(r.stdout, b"404")
        c.out.wait_for(request_line(t["subdomain"], "GET", "/missing?q=1", 404))

        self.end_with_ctrl_c(c)
        # The GoAway is sent on a best-effort basis; when it arrived it says why.
        gw.wait_event("client_disconnected")
        for ev in re.findall(r'^\{"event":"goaway_received".*\}$', gw.events.text(), re.M):
            self.assertEqual(json.loads(ev)["reason"], "client disconnect")
        for cl in json.loads(gw.admin("clients").split(" ", 1)[1]):
            self.assertIn(cl.get("goaway_reasons", []), ([], ["client disconnect"]))

    def test_ctrl_c_with_open_visitor(self):
        site = self.files({"a": b"a"})
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(site.port))
        with socket.create_connection(host_port(t["public"]), timeout=WAIT) as s:
            s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n")  # the request is never finished
            deadline = time.monotonic() + WAIT
            while json.loads(gw.admin("stats").split(" ", 1)[1])["streams_open"] < 1:
                self.assertLess(time.monotonic(), deadline, "the stream never opened")
                time.sleep(0.02)
            self.end_with_ctrl_c(c)

    def test_assigned_subdomain_and_control_characters(self):
        site = self.files({"x": b"x"})
        # The gateway assigns another subdomain than the one asked for, and a
        # URL with a control character in it.
        # It also holds U+202E, which would show the rest of the line reversed.
        gw = self.gateway("--assign-subdomain", "given-one", "--url-template",
                          "http://{host}:{port}/\x1b[5m\u202egnp.x")
        c, t = self.tunnel(gw, "http", str(site.port), "-s", "asked-for")
        self.assertIn("  Subdomain: given-one\n", c.out.text())
        self.assertIn("  Forwarding: http://%s/\\e[5m\\u{202e}gnp.x\n" % t["public"], c.out.text())
        self.assertNotIn("\u202e", c.out.text())
        # A path with control characters is shown escaped, once.
        reply = visit_raw(t["public"], b"GET /a\x1b[2Jb\x07 HTTP/1.0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.0 404") or reply.startswith(b"HTTP/1.1 4"), reply[:80])
        m = c.out.wait_for(r"^.*\[given-one\] GET .* \d+ \d+ms$")
        self.assertIn(" GET /a\\e[2Jb\\x07 ", m.group(0))
        self.assertNotIn("\x1b", c.out.text())
        self.end_with_ctrl_c(c)


class Signals(Base):
    """SIGTERM (a service manager's stop) and SIGHUP (the terminal closed)
    end a running tunnel exactly as Ctrl+C does; before the tunnel is up they
    keep the system's default, as Ctrl+C does."""

    def test_sigterm_and_sighup_end_the_tunnel_as_ctrl_c_does(self):
        site = self.files({"i": b"i"})
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                gw = self.gateway()
                c, t = self.tunnel(gw, "http", str(site.port))
                c.proc.send_signal(sig)
                self.assertEqual(c.finish(), 0)
                err = c.err.text()
                self.assertIn("\n  Shutting down gracefully...\n", err)
                self.assertNotIn("Connection to server lost", err)
                self.assertNotIn("Press Enter", c.out.text())
                self.assertEqual(gw.wait_event("goaway_received")["reason"], "client disconnect")
                gw.wait_event("client_disconnected")

    def test_before_the_tunnel_is_up_the_default_ends_the_program(self):
        def hold(conn):
            conn.settimeout(None)
            recv_all(conn)
        silent = self.service(hold)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                c = self.client("http", "8080", "--server", "127.0.0.1:%d" % silent.port)
                c.out.wait_for(r"^ INFO connecting to 127\.0\.0\.1:%d\.\.\.$" % silent.port)
                c.proc.send_signal(sig)
                self.assertEqual(c.finish(), -sig)
                self.assertNotIn("Shutting down", c.err.text())


class LocalLine(Base):
    """The tunnel block's Local line names the tunnel's scheme and the host
    it relays to."""

    def test_scheme_and_host_of_each_kind_of_tunnel(self):
        cases = [
            (["http", "3000"], "http://localhost:3000"),
            (["tcp", "9000"], "tcp://localhost:9000"),
            (["http", "3000", "--host", "127.0.0.2"], "http://127.0.0.2:3000"),
            (["http", "3000", "--host", "::1"], "http://[::1]:3000"),
        ]
        gw = self.gateway()
        for args, local in cases:
            with self.subTest(" ".join(args)):
                c, t = self.tunnel(gw, *args)
                self.assertIn("\n  Local:     %s\n" % local, c.out.text())
                self.end_with_ctrl_c(c)

    def test_the_ipv6_host_is_the_one_relayed_to(self):
        s6 = socket.socket(socket.AF_INET6)
        try:
            s6.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        s6.listen()
        self.addCleanup(s6.close)
        port = s6.getsockname()[1]

        def answer():
            conn, _ = s6.accept()
            with conn:
                recv_until(conn, b"\r\n\r\n")
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nv6\n")
        threading.Thread(target=answer, daemon=True).start()
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(port), "--host", "::1")
        self.assertIn("\n  Local:     http://[::1]:%d\n" % port, c.out.text())
        r = curl("http://%s/six" % t["public"])
        self.assertEqual(r.stdout, b"v6\n", r.stderr)
        self.end_with_ctrl_c(c)


class TcpSpeaksFirst(Base):
    def test_greeting_reaches_visitor_first(self):
        def smtp(conn):
            conn.sendall(b"220 e2e.test ESMTP ready\r\n")
            line = recv_until(conn, b"\r\n")
            if line == b"QUIT\r\n":
                conn.sendall(b"221 bye\r\n")

        svc = self.service(smtp)
        gw = self.gateway()
        c, t = self.tunnel(gw, "tcp", str(svc.port))
        # The tcp subcommand asks the gateway for an "http" tunnel; the
        # tunnel block names what it relays to, a TCP service.
        self.assertIn("  Local:     tcp://localhost:%d\n" % svc.port, c.out.text())
        tunnels = json.loads(gw.admin("tunnels").split(" ", 1)[1])
        self.assertEqual([(x["protocol"], x["local_port"]) for x in tunnels], [("http", svc.port)])

        with socket.create_connection(host_port(t["public"]), timeout=WAIT) as s:
            self.assertEqual(recv_until(s, b"\r\n"), b"220 e2e.test ESMTP ready\r\n")
            s.sendall(b"QUIT\r\n")
            self.assertEqual(recv_all(s), b"221 bye\r\n")
        self.end_with_ctrl_c(c)
        # "QUIT" is no request line: nothing was reported for the stream.
        self.assertNotRegex(c.out.text(), r"(?m)^\d\d:\d\d:\d\d \[")


class LocalServiceFailures(Base):
    def test_service_down(self):
        gw = self.gateway()
        port = self.unused_port()
        c, t = self.tunnel(gw, "http", str(port))
        reply = visit_raw(t["public"], b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(reply, connect_failure_502(CONNECT_REFUSED))
        r = curl("-o", os.devnull, "-w", "%{http_code}", "http://%s/" % t["public"])
        self.assertEqual(r.stdout, b"502")
        self.end_with_ctrl_c(c)
        self.assertNotRegex(c.out.text(), r"(?m)^\d\d:\d\d:\d\d \[")  # no request line for these

    def test_service_closes_without_answer(self):
        def silent(conn):
            recv_until(conn, b"\r\n\r\n")

        svc = self.service(silent)
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(svc.port))
        reply = visit_raw(t["public"], b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(reply, NO_DATA_502)
        self.assertEqual(len(reply), 140)
        c.out.wait_for(request_line(t["subdomain"], "GET", "/nothing", 502))
        r = curl("-o", os.devnull, "-w", "%{http_code}", "http://%s/again" % t["public"])
        self.assertEqual(r.stdout, b"502")
        c.out.wait_for(request_line(t["subdomain"], "GET", "/again", 502))
        self.end_with_ctrl_c(c)

    def test_visitor_end_of_input_reaches_service(self):
        # A service that answers only after the visitor has finished sending.
        def after_eof(conn):
            data = recv_all(conn)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\ngot %d bytes" % len(data))

        svc = self.service(after_eof)
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(svc.port))
        reply = visit_raw(t["public"], b"PUT /up HTTP/1.0\r\n\r\n12345", half_close=True)
        self.assertEqual(reply, b"HTTP/1.0 200 OK\r\n\r\ngot 25 bytes")
        c.out.wait_for(request_line(t["subdomain"], "PUT", "/up", 200))
        self.end_with_ctrl_c(c)


class LargeDownload(Base):
    def test_64_mib_download_checksum(self):
        data = os.urandom(64 * 1024 * 1024)
        site = self.files({"big.bin": data})
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(site.port))
        target = os.path.join(self.tmp, "download.bin")
        r = curl("-o", target, "http://%s/big.bin" % t["public"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(target, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), len(data))
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())
        c.out.wait_for(request_line(t["subdomain"], "GET", "/big.bin", 200))
        self.end_with_ctrl_c(c)


class ConcurrentVisitors(Base):
    def test_many_visitors_at_once(self):
        n = 40
        files = {"f%d.txt" % i: (("file %d " % i) * (1000 + 97 * i)).encode() for i in range(n)}
        site = self.files(files)
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(site.port))
        procs = [subprocess.Popen(["curl", "-sS", "--max-time", str(WAIT), "http://%s/f%d.txt" % (t["public"], i)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(n)]
        for i, p in enumerate(procs):
            out, err = p.communicate(timeout=WAIT + 10)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(out, files["f%d.txt" % i])
        for i in range(n):
            c.out.wait_for(request_line(t["subdomain"], "GET", "/f%d.txt" % i, 200))
        self.end_with_ctrl_c(c)


class GatewayEnds(Base):
    def run_end(self, action, warning=None):
        site = self.files({"i": b"i"})
        gw = self.gateway()
        c, t = self.tunnel(gw, "http", str(site.port))
        action(gw)
        self.assertEqual(c.finish(), 0)
        err = c.err.text()
        expected = ("Warning: Tunnel closed: %s\n" % warning if warning else "") + "Error: Connection to server lost\n"
        self.assertEqual(err, expected)
        self.assertNotIn("Press Enter", c.out.text())

    def test_tunnel_closed(self):
        self.run_end(lambda gw: self.assertTrue(gw.admin("tunnel-closed * maintenance window").startswith("ok")),
                     "maintenance window")

    def test_tunnel_closed_reason_is_escaped(self):
        self.run_end(lambda gw: self.assertTrue(gw.admin("tunnel-closed * bye\x1b[2J\x07").startswith("ok")),
                     "bye\\e[2J\\x07")

    def test_goaway_from_gateway(self):
        self.run_end(lambda gw: self.assertTrue(gw.admin("goaway server restart").startswith("ok")))

    def test_gateway_vanishes(self):
        self.run_end(lambda gw: gw.kill())

    def test_gateway_resets_connection(self):
        self.run_end(lambda gw: self.assertTrue(gw.admin("reset").startswith("ok")))


class SetupFailures(Base):
    def expect_failure(self, args, line):
        c = self.client(*args)
        self.assertEqual(c.finish(), 1)
        # The tunnel's own line, then the error exit with the bare message.
        prefix, message = line
        err = c.err.text()
        self.assertEqual(err, "Error: %s%s\n\nError: %s\n\n" % (prefix, message, message))
        self.assertTrue(c.out.text().endswith("  Press Enter to continue..."), c.out.text()[-200:])
        self.assertNotIn("Tunnel established!", c.out.text())

    def test_authentication_failures(self):
        auth = "Authentication failed: "
        gw = self.gateway("--reject-auth", "Invalid API key")
        self.expect_failure(["http", "8080", "--server", gw.listen], (auth, "auth failed: Invalid API key"))
        gw = self.gateway("--auth-reply", '{"type":"heartbeat","timestamp":1}')
        self.expect_failure(["http", "8080", "--server", gw.listen], (auth, "unexpected auth response"))
        gw = self.gateway("--auth-reply", '{"type":"auth_response","success":false,"error":null}')
        self.expect_failure(["http", "8080", "--server", gw.listen], (auth, "auth failed: unknown error"))
        self.expect_failure(["http", "8080", "--server", "127.0.0.1:%d" % self.unused_port()],
                            (auth, CONNECT_REFUSED))
        self.expect_failure(["tcp", "22", "--server", "127.0.0.1"], (auth, "invalid socket address"))

    def test_control_characters_in_gateway_text_are_escaped(self):
        gw = self.gateway("--reject-auth", "bad\x1b[31m\x07key")
        self.expect_failure(["http", "8080", "--server", gw.listen],
                            ("Authentication failed: ", "auth failed: bad\\e[31m\\x07key"))

    def test_tunnel_request_failures(self):
        req = "Tunnel request failed: "
        gw = self.gateway("--reject-tunnel", "Subdomain taken")
        self.expect_failure(["http", "8080", "-s", "taken", "--server", gw.listen],
                            (req, "tunnel failed: Subdomain taken"))
        gw = self.gateway("--tunnel-reply", '{"type":"tunnel_response","success":false}')
        self.expect_failure(["http", "8080", "--server", gw.listen], (req, "tunnel failed: unknown error"))
        gw = self.gateway("--tunnel-reply",
                          '{"type":"tunnel_response","success":true,"tunnel_id":"t","url":null,"subdomain":"s"}')
        self.expect_failure(["http", "8080", "--server", gw.listen], (req, "unexpected tunnel response"))
        gw = self.gateway("--tunnel-reply", '{"type":"usage_update","requests_count":1,"bytes_in":1,"bytes_out":1}')
        self.expect_failure(["http", "8080", "--server", gw.listen], (req, "unexpected tunnel response"))


class Demo(Base):
    """The loopback demo of ./run.sh (scripts/demo.sh with the built programs):
    its address answers as soon as it is printed, and Ctrl+C at the terminal
    (SIGINT to the whole foreground process group) ends the client first, in
    order, with the gateway still there to hear its GoAway."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh")

    def run_demo(self):
        env = dict(self.env)
        env.pop("XDG_CONFIG_HOME", None)
        p = subprocess.Popen(["bash", self.SCRIPT, os.environ["VELMORIX"], os.environ["TEST_GATEWAY"]],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        proc = Process(p)

        def stop():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(WAIT)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
        self.addCleanup(stop)
        return proc

    def test_address_answers_at_once_and_ctrl_c_ends_in_order(self):
        for run in range(3):
            with self.subTest(run=run):
                d = self.run_demo()
                url = d.out.wait_for(r"^demo: public address (http://\S+)  \(try: curl it\)$").group(1)
                r = curl(url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"Hello through the tunnel", r.stdout)
                os.killpg(d.proc.pid, signal.SIGINT)
                self.assertEqual(d.finish(), 0, d.err.text())
                self.assertIn("\n  Shutting down gracefully...\n", d.err.text())
                self.assertNotIn("Connection to server lost", d.err.text())


if __name__ == "__main__":
    run_classes(sys.argv[1:], sys.modules[__name__])
