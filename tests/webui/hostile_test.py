#!/usr/bin/env python3
"""What a hostile web page or a faulty gateway tries against web UI mode,
with the real program and the test gateway: the login callback as each kind
of browser request reaches it, many callbacks on one login window, and a
flood of stream announcements for streams that never come.

Usage: hostile_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY.

Each test runs in a network namespace of its own with only loopback up,
with webui_test.py's set-up (own HOME, xdg-open stub, STUN name that cannot
resolve).
"""
import json
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from vxtest import WAIT, Gateway, ReservedPort, recv_all, run_in_private_netns  # noqa: E402
from webui_test import API_KEY, SUCCESS, TEXT, Background, WebUiTest, call, post_json  # noqa: E402

NO_LOGIN = b'{"error":"No login in progress","success":false}'
FORBIDDEN = b"Forbidden: cross-site request"
BROWSER_NAV_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                      "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7")
UI_ORIGIN = "http://127.0.0.1:14444"


def fetch_marks(site, mode, dest, **more):
    h = {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": mode, "Sec-Fetch-Dest": dest}
    h.update(more)
    return h


class LoginTest(WebUiTest):
    def setUp(self):
        super().setUp()
        self.gw = self.gateway()
        self.client = self.start(self.gw.listen)

    def credentials(self):
        with open(os.path.join(self.config, "credentials.json")) as f:
            return json.load(f)["api_key"]

    def open_window(self):
        self.assertReply(call("POST", "/api/auth/start"), SUCCESS)

    def callback(self, key, headers=None):
        return call("GET", "/api/auth/callback?key=" + key, headers=headers)


class CallbackClients(LoginTest):
    """Only a top-level navigation and the page's own requests reach the
    window; whatever else a browser marks is refused before it."""

    def test_each_kind_of_browser_request(self):
        cases = [
            # (what, headers, stored)
            ("the site's redirect: a top-level navigation",
             fetch_marks("cross-site", "navigate", "document", Accept=BROWSER_NAV_ACCEPT), True),
            ("<img> on another site", fetch_marks("cross-site", "no-cors", "image", Accept="image/*,*/*;q=0.8"), False),
            ("no-cors fetch from another site", fetch_marks("cross-site", "no-cors", "empty"), False),
            ("cors fetch from another origin", fetch_marks("cross-site", "cors", "empty", Origin="http://127.0.0.2:8000"),
             False),
            ("<iframe> on another site", fetch_marks("cross-site", "navigate", "iframe", Accept=BROWSER_NAV_ACCEPT),
             False),
            ("another port of 127.0.0.1", fetch_marks("same-site", "no-cors", "image"), False),
            ("the page's own key field", fetch_marks("same-origin", "cors", "empty", Origin=UI_ORIGIN), True),
            ("a same-origin script request", fetch_marks("same-origin", "no-cors", "script"), True),
            ("no marks at all (curl, scripts)", {}, True),
        ]
        stored = API_KEY
        for n, (what, headers, allowed) in enumerate(cases):
            with self.subTest(what):
                self.open_window()
                key = "vrex_case%d" % n
                r = self.callback(key, headers)
                if allowed:
                    self.assertEqual(r.status, 200, r)
                    html = "text/html" in headers.get("Accept", "")
                    self.assertEqual(r.header("content-type"),
                                     "text/html; charset=utf-8" if html else "application/json", r)
                    stored = key
                    self.assertEqual(self.credentials(), stored)
                    self.assertReply(self.callback("vrex_again"), NO_LOGIN)  # the key closed the window
                else:
                    self.assertReply(r, FORBIDDEN, status=403, content_type=TEXT)
                    self.assertEqual(self.credentials(), stored, "nothing stored")
                    # The window is untouched: the real callback after it succeeds.
                    self.assertReply(self.callback("vrex_real%d" % n), SUCCESS)
                    stored = "vrex_real%d" % n
                    self.assertEqual(self.credentials(), stored)

    def test_refused_even_without_a_window_and_before_the_query(self):
        img = fetch_marks("cross-site", "no-cors", "image")
        self.assertReply(self.callback("vrex_x", img), FORBIDDEN, status=403, content_type=TEXT)
        self.assertReply(call("GET", "/api/auth/callback", headers=img), FORBIDDEN, status=403, content_type=TEXT)
        self.assertReply(self.callback("vrex_x"), NO_LOGIN)
        self.assertEqual(self.credentials(), API_KEY)


class CallbackDuringLogout(LoginTest):
    """A key that comes while a logout disconnects (the manager's goodbye
    takes a moment) is stored and set after the logout, or not at all: the
    key on disk and the key in use stay the same."""

    def test_disk_and_memory_agree_after_both(self):
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.open_window()
        logout = Background("POST", "/api/logout")
        time.sleep(0.05)  # inside the disconnect's pause, most of the time
        self.assertReply(self.callback("vrex_during"), SUCCESS)
        self.assertReply(logout.result(), SUCCESS)
        path = os.path.join(self.config, "credentials.json")
        has_key = json.loads(call("GET", "/api/status").body)["has_api_key"]
        self.assertEqual(has_key, os.path.exists(path), "a key in use is the key on disk")
        if has_key:
            self.assertEqual(self.credentials(), "vrex_during")


class CallbackRace(WebUiTest):
    """Thirty callbacks at the same moment on one window: one key gets in,
    and it is the key on disk and the key the next connect uses."""

    def test_thirty_at_once_one_key_on_disk_and_in_use(self):
        port = ReservedPort()
        server = "127.0.0.1:%d" % port.port
        self.start(server)
        winner = None
        for trial in range(3):
            self.assertReply(call("POST", "/api/auth/start"), SUCCESS)
            keys = ["vrex_t%d_%02d" % (trial, i) for i in range(30)]
            replies = [None] * len(keys)
            conns = [socket.create_connection(("127.0.0.1", 14444), timeout=WAIT) for _ in keys]
            go = threading.Barrier(len(keys))

            def send(i):
                go.wait()
                conns[i].sendall(("GET /api/auth/callback?key=%s HTTP/1.1\r\nHost: 127.0.0.1:14444\r\n"
                                  "Connection: close\r\n\r\n" % keys[i]).encode())
                replies[i] = recv_all(conns[i])

            threads = [threading.Thread(target=send, args=(i,)) for i in range(len(keys))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WAIT)
            for c in conns:
                c.close()
            bodies = [r.split(b"\r\n\r\n", 1)[1] for r in replies]
            won = [k for k, b in zip(keys, bodies) if b == SUCCESS]
            self.assertEqual(len(won), 1, bodies)
            self.assertEqual(sorted(set(bodies)), sorted({SUCCESS, b'{"error":"No login in progress","success":false}'}))
            winner = won[0]
            with open(os.path.join(self.config, "credentials.json")) as f:
                self.assertEqual(json.load(f)["api_key"], winner)
        # A gateway that accepts only the winner's key: the connect uses it.
        port.close()
        g = Gateway("--listen", server, "--api-key", winner)
        self.addCleanup(g.stop)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)


def control_frame(message):
    payload = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">BBHII", 1, 4, 0, 0, len(payload)) + payload


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class AnnouncementFlood(WebUiTest):
    """A gateway announcing 400,000 streams that never come: the program's
    memory stays flat and visitors are still routed."""

    # Not under the sanitizers: their allocators keep freed memory aside, so
    # the RSS says nothing of what the program holds, and the flood's 400,000
    # control messages take minutes to read there.
    CTEST_LABELS = ("no_sanitizer",)

    FLOOD = 400000
    WARM = 50000
    FIRST_ID = 0x40000001  # far from the gateway's own stream ids

    def visit(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return recv_all(s)

    def announce(self, g, tid, first, count):
        chunk = bytearray()
        for i in range(first, first + count):
            chunk += control_frame({"type": "incoming_connection", "tunnel_id": tid,
                                    "stream_id": self.FIRST_ID + 2 * i, "remote_addr": "192.0.2.1:4000"})
            if len(chunk) > 3 * 1024 * 1024:
                g.ok("inject " + chunk.hex())
                chunk = bytearray()
        if chunk:
            g.ok("inject " + chunk.hex())

    def test_memory_stays_flat_and_streams_are_still_routed(self):
        from vxtest import SocketServer

        def answer(conn):
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

        service = SocketServer(answer)
        self.addCleanup(service.stop)
        g = self.gateway()
        c = self.start(g.listen)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        self.assertEqual(post_json("/api/tunnels", {"protocol": "http", "local_port": service.port}).status, 200)
        tunnel = json.loads(g.ok("wait-tunnel 1").split(" ", 1)[1])
        public = int(tunnel["public"].rsplit(":", 1)[1])

        # The visitor's own announcement comes after the flood's: once it
        # is answered, the program has read every announcement before it.
        self.announce(g, tunnel["tunnel_id"], 0, self.WARM)
        self.assertTrue(self.visit(public).endswith(b"\r\n\r\nok"))
        before = rss_kib(c.pid)
        self.announce(g, tunnel["tunnel_id"], self.WARM, self.FLOOD - self.WARM)
        self.assertTrue(self.visit(public).endswith(b"\r\n\r\nok"))
        after = rss_kib(c.pid)
        # Kept for ever, the 350,000 after the warm-up would add well over
        # 10 MiB (about 45 bytes each at the least).
        self.assertLess(after - before, 6 * 1024, "RSS %d KiB -> %d KiB" % (before, after))
        self.assertTrue(self.visit(public).endswith(b"\r\n\r\nok"))


if __name__ == "__main__":
    run_in_private_netns(sys.argv[1:], sys.modules[__name__], os.path.abspath(__file__))
