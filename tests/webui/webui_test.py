#!/usr/bin/env python3
"""Web UI mode: `velmorix --server GATEWAY` serving its local API on
127.0.0.1, against the test gateway.

Usage: webui_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY, RELEASE_SERVER (the
self-update tests' local release server).

Each test runs in a network namespace of its own with only loopback up
(`unshare -rn`), so the default UI port 14444 is free and nothing leaves the
machine; NAT traversal's STUN server is a name that cannot resolve. HOME and
the XDG folders are the test's own, the key is written into credentials.json
by the test, and `xdg-open` is a stub that records what it was asked to open.
Requests are written by hand on plain sockets, so the tests choose every
header (or leave it out) and see the exact bytes of each reply. The requests
the API refuses are refusals_test.py's, on this set-up.
"""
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
from vxtest import (WAIT, Client, Gateway, ReservedPort, SocketServer, recv_all,  # noqa: E402
                    run_in_private_netns, wait_until)

VELMORIX = os.environ.get("VELMORIX", "")
RELEASE_SERVER = os.environ.get("RELEASE_SERVER", "")
UI_PORT = 14444
API_KEY = "vrex_webui_key"
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
NOT_LOGGED_IN = b'{"error":"Not logged in. Please provide an API key first.","success":false}'
NOT_CONNECTED = b'{"error":"Not connected to server","success":false}'
SUCCESS = b'{"success":true}'
K422 = "Failed to deserialize the JSON body into the target type: "
K400 = "Failed to parse the request body as JSON: "
MAX_BODY = 2 * 1024 * 1024


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return "%d %r %r" % (self.status, self.headers, self.body[:300])


def read_reply(sock, buf=b""):
    """One HTTP/1.1 reply with a Content-Length body; returns (Reply, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended before a reply: %r" % buf)
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended inside a reply body")
        buf += chunk
    return Reply(status, headers, buf[:length]), buf[length:]


def request_bytes(method, path, body=None, headers=None, host="127.0.0.1:%d" % UI_PORT, content_type=None):
    lines = ["%s %s HTTP/1.1" % (method, path)]
    if host is not None:
        lines.append("Host: " + host)
    if content_type is not None:
        lines.append("Content-Type: " + content_type)
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    if body is not None:
        if isinstance(body, str):
            body = body.encode()
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


def call(method, path, body=None, port=UI_PORT, timeout=WAIT, **kw):
    """One request on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(method, path, body, **kw))
        reply, _ = read_reply(s)
        return reply


def post_json(path, value, **kw):
    return call("POST", path, json.dumps(value, separators=(",", ":")), content_type=JSON, **kw)


class Background(threading.Thread):
    """A request sent on a thread; `reply` and `finished_at` once it is answered."""

    def __init__(self, method, path, **kw):
        super().__init__(daemon=True)
        self.args, self.kw = (method, path), kw
        self.reply = self.error = self.finished_at = None
        self.start()

    def run(self):
        try:
            self.reply = call(*self.args, **self.kw)
        except Exception as e:  # reported by the test
            self.error = e
        self.finished_at = time.monotonic()

    def result(self, timeout=WAIT):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("no reply to %s %s" % self.args)
        if self.error:
            raise self.error
        return self.reply


class SilentGateway(SocketServer):
    """Accepts TCP connections and never answers (reads until the client goes)."""

    def __init__(self):
        self.accepted = 0
        super().__init__(self.hold)

    def hold(self, conn):
        with self.lock:
            self.accepted += 1
        conn.settimeout(None)
        recv_all(conn)

    @property
    def listen(self):
        return "127.0.0.1:%d" % self.port


class WebUiTest(unittest.TestCase):
    """A folder of its own for HOME and the XDG folders, the stored key
    (unless STORE_KEY is False), the recording xdg-open stub, NO_COLOR."""

    STORE_KEY = True

    def setUp(self):
        self.assertTrue(VELMORIX, "VELMORIX must be set")
        self.tmp = tempfile.mkdtemp(prefix="velmorix-webui-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.config = os.path.join(self.tmp, "config", "velmorix")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(self.tmp, "opened")
        stub = os.path.join(bin_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened)
        os.chmod(stub, 0o755)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("CLICOLOR_FORCE", "CLICOLOR", "VELMORIX_LOG") and "proxy" not in k.lower()}
        self.env.update({
            "HOME": self.tmp,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "NO_COLOR": "1",
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "VELMORIX_STUN_SERVERS": "stun.invalid:19302",
            # The version check goes to a loopback port where nothing listens.
            "VELMORIX_WEB_API_PORT": str(self.reserved_port()),
        })
        if self.STORE_KEY:
            self.store_credentials(json.dumps({"api_key": API_KEY}))

    def reserved_port(self):
        r = ReservedPort()
        self.addCleanup(r.close)
        return r.port

    def store_credentials(self, text):
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "credentials.json"), "w") as f:
            f.write(text)

    def gateway(self, *args):
        g = Gateway("--url-template", "http://{subdomain}.tunnel.test", *args)
        self.addCleanup(g.stop)
        return g

    def start(self, server, *args, ready=True):
        """The program in web UI mode; waits until it listens (when `ready`)."""
        c = Client(["--server", server, *args], self.env)
        self.addCleanup(c.kill)
        if ready:
            c.out.wait_for(r"UI server listening on http://127\.0\.0\.1:\d+$")
        return c

    def assertReply(self, reply, body, status=200, content_type=JSON):
        self.assertEqual((reply.status, reply.header("content-type"), reply.body),
                         (status, content_type, body if isinstance(body, bytes) else body.encode()))

    def status_bytes(self, has_key, connected, server, tunnels="[]"):
        return ('{"has_api_key":%s,"connected":%s,"tunnels":%s,"server_addr":"%s","version":"0.1.14"}'
                % (str(has_key).lower(), str(connected).lower(), tunnels, server)).encode()


def typed(tid, sub, port, host="127.0.0.1", proto="http"):
    return ('{"tunnel_id":"%s","subdomain":"%s","url":"http://%s.tunnel.test","protocol":"%s","local_port":%d,'
            '"local_host":"%s","p2p_status":"off"}' % (tid, sub, sub, proto, port, host))


def value_form(tid, sub, port, host="127.0.0.1", proto="http"):
    return ('{"local_host":"%s","local_port":%d,"p2p_status":"off","protocol":"%s","subdomain":"%s",'
            '"tunnel_id":"%s","url":"http://%s.tunnel.test"}' % (host, port, proto, sub, tid, sub))


class Endpoints(WebUiTest):
    def test_connect_tunnels_status_disconnect_and_logout_with_exact_bytes(self):
        g = self.gateway()
        self.start(g.listen)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.assertReply(call("POST", "/api/connect"), b'{"message":"Already connected","success":true}')
        self.assertReply(post_json("/api/tunnels", {"protocol": "http", "local_port": 3000}),
                         '{"success":true,"tunnel":%s}' % value_form("tun-1", g_sub(g, 1), 3000))
        first = g_sub(g, 1)
        r = post_json("/api/tunnels", {"extra": [1, {"x": None}], "subdomain": "demo", "local_host": "127.0.0.2",
                                       "local_port": 8080, "protocol": "tcp"})
        self.assertReply(r, '{"success":true,"tunnel":%s}' % value_form("tun-2", "demo", 8080, "127.0.0.2", "tcp"))
        self.assertEqual([(q["subdomain"], q["protocol"], q["local_port"]) for q in received(g, "tunnel_request")],
                         [(None, "http", 3000), ("demo", "tcp", 8080)])
        self.assertReply(call("GET", "/api/status"), self.status_bytes(
            True, True, g.listen, "[%s,%s]" % (typed("tun-1", first, 3000), typed("tun-2", "demo", 8080, "127.0.0.2",
                                                                                    "tcp"))))
        self.assertReply(call("DELETE", "/api/tunnels/tun-1"), SUCCESS)
        self.assertReply(call("DELETE", "/api/tunnels/tun-1"), b'{"error":"tunnel not found","success":false}')
        self.assertReply(call("POST", "/api/tunnels/nope/p2p"), b'{"error":"tunnel not found","success":false}')
        # NAT traversal fails at once here: the request goes out for port 443,
        # the test gateway finds the program unreachable, the port stays.
        self.assertReply(call("POST", "/api/tunnels/tun-2/p2p"), SUCCESS)
        wait_until(lambda: received(g, "p2p_request"), "the P2pRequest")
        self.assertEqual([(q["tunnel_id"], q["listen_port"]) for q in received(g, "p2p_request")], [("tun-2", 443)])
        off_with_port = self.status_bytes(
            True, True, g.listen, "[%s]" % (typed("tun-2", "demo", 8080, "127.0.0.2", "tcp")[:-1] + ',"p2p_port":443}'))
        wait_until(lambda: call("GET", "/api/status").body == off_with_port, "the direct path to be refused")

        self.assertReply(call("POST", "/api/disconnect"), SUCCESS)
        self.assertReply(call("GET", "/api/status"), self.status_bytes(True, False, g.listen))
        self.assertReply(call("POST", "/api/disconnect"), SUCCESS)
        self.assertReply(call("POST", "/api/tunnels/tun-2/p2p"), NOT_CONNECTED)
        # The key stays after a disconnect: connect again.
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.assertReply(call("POST", "/api/logout"), SUCCESS)
        self.assertFalse(os.path.exists(os.path.join(self.config, "credentials.json")))
        self.assertReply(call("GET", "/api/status"), self.status_bytes(False, False, g.listen))
        self.assertReply(call("POST", "/api/logout"), SUCCESS)
        self.assertReply(call("POST", "/api/connect"), NOT_LOGGED_IN)

    def test_the_path_parameter_is_decoded_once(self):
        g = self.gateway()
        self.start(g.listen)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        g.ok('tunnel-policy once reply {"type":"tunnel_response","success":true,"tunnel_id":"a/b c%",'
             '"url":"http://v.tunnel.test","subdomain":"v"}')
        self.assertEqual(post_json("/api/tunnels", {"protocol": "http", "local_port": 1}).status, 200)
        self.assertReply(call("DELETE", "/api/tunnels/a%2Fb%20c%25"), SUCCESS)
        # The reply can come before the gateway has read the TunnelClose.
        wait_until(lambda: received(g, "tunnel_close"), "the tunnel close at the gateway")
        self.assertEqual([m["tunnel_id"] for m in received(g, "tunnel_close")], ["a/b c%"])

    def test_tunnel_endpoints_without_a_connection(self):
        self.start("127.0.0.1:20001")
        self.assertReply(post_json("/api/tunnels", {"protocol": "http", "local_port": 1}), NOT_CONNECTED)
        self.assertReply(call("DELETE", "/api/tunnels/x"), NOT_CONNECTED)
        self.assertReply(call("POST", "/api/tunnels/x/p2p"), NOT_CONNECTED)

    def test_a_lost_gateway_reads_as_not_connected_until_a_new_connect(self):
        g = self.gateway()
        self.start(g.listen)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.assertEqual(post_json("/api/tunnels", {"protocol": "http", "local_port": 3000}).status, 200)
        g.ok("close")
        wait_until(lambda: b'"connected":false' in call("GET", "/api/status").body, "the manager to end")
        self.assertReply(call("GET", "/api/status"), self.status_bytes(True, False, g.listen))
        shut = b'{"error":"tunnel manager shut down","success":false}'
        self.assertReply(post_json("/api/tunnels", {"protocol": "http", "local_port": 1}), shut)
        self.assertReply(call("DELETE", "/api/tunnels/tun-1"), shut)
        self.assertReply(call("POST", "/api/tunnels/tun-1/p2p"), shut)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.assertReply(call("GET", "/api/status"), self.status_bytes(True, True, g.listen))

    def test_failed_connects_report_the_outermost_message(self):
        g = self.gateway()
        self.start(g.listen)
        cases = [
            ("reject bad key", "auth failed: bad key"),
            ("reject", "auth failed: unknown error"),
            ("close", "server closed connection during auth"),
            ('reply {"type":"heartbeat","timestamp":1}', "unexpected auth response"),
        ]
        for policy, text in cases:
            g.ok("auth-policy " + policy)
            expected = '{"error":%s,"success":false}' % json.dumps(text)
            self.assertEqual(call("POST", "/api/connect").body, expected.encode(), policy)
            self.assertReply(call("GET", "/api/status"), self.status_bytes(True, False, g.listen))

    def test_a_gateway_that_refuses_tcp(self):
        nobody = "127.0.0.1:%d" % self.reserved_port()
        self.start(nobody)
        self.assertReply(call("POST", "/api/connect"),
                         b'{"error":"Connection refused (os error 111)","success":false}')


class StoredKey(WebUiTest):
    STORE_KEY = False

    def test_no_key_and_a_corrupt_key_file_read_as_logged_out(self):
        g = self.gateway()
        for content in (None, "{not json", '{"api_key":5}', "\xff"):
            if content is not None:
                self.store_credentials(content)
            c = self.start(g.listen)
            self.assertReply(call("GET", "/api/status"), self.status_bytes(False, False, g.listen))
            self.assertReply(call("POST", "/api/connect"), NOT_LOGGED_IN)
            c.interrupt()
            self.assertEqual(c.finish(), 0)
        self.assertEqual(g.stats()["clients_total"], 0)


class Concurrency(WebUiTest):
    CTEST_LABELS = ("concurrency",)

    def test_two_connects_at_once_make_one_connection(self):
        g = self.gateway()
        self.start(g.listen)
        g.ok("auth-policy hold")
        first = Background("POST", "/api/connect")
        wait_until(lambda: g.stats()["requests_held"] == 1, "the held AuthRequest")
        second = Background("POST", "/api/connect")
        status = Background("GET", "/api/status")
        time.sleep(0.2)  # both wait behind the connect (nothing depends on this)
        self.assertIsNone(second.finished_at)
        self.assertIsNone(status.finished_at)
        g.ok("auth-policy auto")
        g.ok("release auth")
        self.assertReply(first.result(), SUCCESS)
        self.assertReply(second.result(), b'{"message":"Already connected","success":true}')
        self.assertReply(status.result(), self.status_bytes(True, True, g.listen))
        self.assertEqual(g.stats()["clients_total"], 1)

    def test_a_gateway_that_never_answers_authentication(self):
        silent = SilentGateway()
        self.addCleanup(silent.stop)
        self.start(silent.listen)
        started = time.monotonic()
        connect = Background("POST", "/api/connect")
        wait_until(lambda: silent.accepted == 1, "the connection to the silent gateway")
        status = Background("GET", "/api/status")
        reply = connect.result()
        self.assertReply(reply, b'{"error":"timed out connecting to the gateway","success":false}')
        self.assertGreater(connect.finished_at - started, 14)
        self.assertLess(connect.finished_at - started, 40)
        # The status poll waited behind the connect and answers right after it.
        self.assertReply(status.result(), self.status_bytes(True, False, silent.listen))
        self.assertLess(status.finished_at - connect.finished_at, 5)
        # No manager was kept: the next connect dials again.
        Background("POST", "/api/connect")
        wait_until(lambda: silent.accepted == 2, "a second connection")

    def test_ctrl_c_during_a_connect_to_a_silent_gateway(self):
        silent = SilentGateway()
        self.addCleanup(silent.stop)
        c = self.start(silent.listen)
        connect = Background("POST", "/api/connect")
        wait_until(lambda: silent.accepted == 1, "the connection to the silent gateway")
        pressed = time.monotonic()
        c.interrupt()
        self.assertEqual(c.finish(), 0)
        self.assertLess(time.monotonic() - pressed, 40)
        self.assertEqual(c.err.text(), "\n  Shutting down gracefully...\n")
        self.assertNotIn("tunnels disconnected gracefully", c.out.text())
        connect.join(WAIT)


class Version(WebUiTest):
    """The version endpoint against the self-update tests' release server."""

    def setUp(self):
        super().setUp()
        self.assertTrue(RELEASE_SERVER, "RELEASE_SERVER must be set")
        self.dir = os.path.join(self.tmp, "release")
        certs = os.path.join(self.dir, "certs")
        subprocess.run([sys.executable, RELEASE_SERVER, "certs", certs], check=True, capture_output=True)
        self.routes_file = os.path.join(self.dir, "routes.json")
        self.routes({})
        proc = subprocess.Popen([sys.executable, RELEASE_SERVER, "serve", "--dir", certs, "--routes",
                                 self.routes_file, "--log", os.path.join(self.dir, "log")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait, WAIT)
        self.addCleanup(proc.stdin.close)
        port = json.loads(proc.stdout.readline())["https"]
        self.env.update({"SSL_CERT_FILE": os.path.join(certs, "ca.pem"), "VELMORIX_WEB_API_PORT": str(port)})

    def routes(self, mapping):
        tmp = self.routes_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(mapping, f)
        os.replace(tmp, self.routes_file)

    def version(self):
        started = time.monotonic()
        r = call("GET", "/api/version")
        return r, time.monotonic() - started

    def test_no_release_a_silent_server_and_a_newer_release(self):
        self.start("127.0.0.1:20001")
        none = b'{"current":"0.1.14","latest":null,"update_available":false,"download_url":null}'
        path = "/api/v1/client/version"
        answer = lambda v: {"body": json.dumps({"version": v, "download_url": "https://example.invalid/x"})}
        r, _ = self.version()
        self.assertReply(r, none)  # 404
        self.routes({path: answer("0.1.14")})
        self.assertReply(self.version()[0], none)
        self.routes({path: answer("0.2.0")})
        self.assertReply(self.version()[0], b'{"current":"0.1.14","latest":"0.2.0","update_available":true,'
                                            b'"download_url":"https://example.invalid/x"}')
        self.routes({path: dict(answer("0.2.0"), stall=20)})
        r, took = self.version()
        self.assertReply(r, none)
        self.assertGreater(took, 2.5)
        self.assertLess(took, 10)


def received(g, kind):
    """The control messages of this type that the gateway received, oldest first."""
    return g.received(kind)


def g_sub(g, n):
    """The subdomain the gateway gave its n-th tunnel."""
    return json.loads(g.ok("wait-tunnel %d" % n).split(" ", 1)[1])["subdomain"]


if __name__ == "__main__":
    run_in_private_netns(sys.argv[1:], sys.modules[__name__], os.path.abspath(__file__))
