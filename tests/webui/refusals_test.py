#!/usr/bin/env python3
"""Web UI mode: the requests its local API refuses (bodies, methods, paths,
pipelined and broken requests) and the Host and Origin checks, with the
exact bytes of each reply.

Usage: refusals_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY.

The set-up is webui_test.py's: a loopback-only network namespace per test,
HOME and the XDG folders of its own, the key in credentials.json, the
recording xdg-open stub, requests written by hand on plain sockets.
"""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxtest import WAIT, run_in_private_netns  # noqa: E402
from webui_test import (JSON, K400, K422, MAX_BODY, NOT_CONNECTED, SUCCESS, TEXT, UI_PORT, WebUiTest,  # noqa: E402
                        call, read_reply, request_bytes)


class Refusals(WebUiTest):
    """What the server refuses before an endpoint runs, on a server without
    a connection: a body that is taken reaches the endpoint, which answers
    "Not connected to server"."""

    def setUp(self):
        super().setUp()
        self.start("127.0.0.1:20001")

    def test_content_types_and_bodies(self):
        ok = {"protocol": "http", "local_port": 1}
        body = json.dumps(ok)
        cases = [
            # content type, body, status, reply body
            (None, body, 415, "Expected request with `Content-Type: application/json`"),
            ("text/plain", body, 415, "Expected request with `Content-Type: application/json`"),
            ("application/jsonx", body, 415, "Expected request with `Content-Type: application/json`"),
            ("application/json", body, 200, NOT_CONNECTED),
            ("application/json; charset=utf-8", body, 200, NOT_CONNECTED),
            ("application/vnd.api+json", body, 200, NOT_CONNECTED),
            ("application/json", '["http",1,"127.0.0.1",null]', 200, NOT_CONNECTED),
            ("application/json", '{"protocol":"http",', 400, K400 + "EOF while parsing a value at line 1 column 19"),
            ("application/json", "{} {}", 400, K400 + "trailing characters at line 1 column 4"),
            ("application/json", '{"protocol":"http"}', 422, K422 + "missing field `local_port` at line 1 column 19"),
            ("application/json", '{"protocol":"http","local_port":70000}', 422,
             K422 + "local_port: invalid value: integer `70000`, expected u16 at line 1 column 37"),
            ("application/json", '{"protocol":"http","local_port":1,"local_host":null}', 422,
             K422 + "local_host: invalid type: null, expected a string at line 1 column 51"),
            ("application/json", '["http",1,"127.0.0.1"]', 422,
             K422 + "invalid length 3, expected struct AddTunnelRequest with 4 elements at line 1 column 22"),
            ("application/json", '[]', 422,
             K422 + "invalid length 0, expected struct AddTunnelRequest with 4 elements at line 1 column 2"),
            ("application/json", '7', 422,
             K422 + "invalid type: integer `7`, expected struct AddTunnelRequest at line 1 column 1"),
        ]
        for ctype, text, status, expected in cases:
            r = call("POST", "/api/tunnels", text, content_type=ctype)
            self.assertReply(r, expected, status, JSON if status == 200 else TEXT)

    def test_the_body_limit_and_the_connection_after_a_refusal(self):
        def padded(size):
            head = '{"protocol":"http","local_port":1,"pad":"'
            return head + "x" * (size - len(head) - 2) + '"}'

        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=WAIT) as s:
            s.sendall(request_bytes("POST", "/api/tunnels", padded(MAX_BODY), content_type=JSON))
            r, rest = read_reply(s)
            self.assertReply(r, NOT_CONNECTED)
            s.sendall(request_bytes("POST", "/api/tunnels", padded(MAX_BODY + 1), content_type=JSON))
            r, rest = read_reply(s, rest)
            self.assertReply(r, "Failed to buffer the request body: length limit exceeded", 413, TEXT)
            # The refused body was read and dropped: the connection goes on.
            s.sendall(request_bytes("GET", "/api/status"))
            r, rest = read_reply(s, rest)
            self.assertEqual(r.status, 200)
        # A chunked body over the limit, refused while it is read.
        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=WAIT) as s:
            data = padded(MAX_BODY + 1).encode()
            head = ("POST /api/tunnels HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n").encode()
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 65536]), data[i:i + 65536])
                              for i in range(0, len(data), 65536))
            s.sendall(head + chunks + b"0\r\n\r\n")
            r, _ = read_reply(s)
            self.assertReply(r, "Failed to buffer the request body: length limit exceeded", 413, TEXT)
            self.assertEqual(r.header("connection"), "close")

    def test_methods_and_exact_paths(self):
        cases = [
            ("GET", "/api/connect", 405, None, b""),
            ("POST", "/api/status", 405, None, b""),
            ("PUT", "/", 405, None, b""),
            ("DELETE", "/api/tunnels", 405, None, b""),
            ("GET", "/api/tunnels/x/p2p", 405, None, b""),
            ("POST", "/api/nothing", 405, None, b""),
            ("GET", "/api/nothing", 404, TEXT, b"Not found"),
            ("GET", "/api/status/", 404, TEXT, b"Not found"),
            ("POST", "/api/connect/", 405, None, b""),
            ("GET", "/favicon.ico", 404, TEXT, b"Not found"),
            ("DELETE", "/api/tunnels/%FF", 400, TEXT, b"Invalid URL: Invalid UTF-8 in `id`"),
            ("POST", "/api/tunnels/ok%C3%28/p2p", 400, TEXT, b"Invalid URL: Invalid UTF-8 in `id`"),
            ("DELETE", "/api/tunnels/x", 200, JSON, NOT_CONNECTED),
            ("GET", "/api/status?x=1", 200, JSON, self.status_bytes(True, False, "127.0.0.1:20001")),
        ]
        for method, path, status, ctype, body in cases:
            r = call(method, path)
            self.assertEqual((r.status, r.header("content-type"), r.body), (status, ctype, body), (method, path))
            self.assertIsNone(r.header("access-control-allow-origin"))
        r = call("GET", "/")
        self.assertEqual((r.status, r.header("content-type")), (200, "text/html; charset=utf-8"))
        self.assertTrue(r.body.startswith(b"<!doctype html>"))

    def test_keep_alive_and_requests_that_are_not_http(self):
        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=WAIT) as s:
            s.sendall(request_bytes("GET", "/api/status") + request_bytes("POST", "/api/disconnect"))
            r1, rest = read_reply(s)
            r2, rest = read_reply(s, rest)
            self.assertEqual((r1.status, r2.body), (200, SUCCESS))
        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=WAIT) as s:
            s.sendall(b"\x16\x03\x01 not http\r\n\r\n")
            r, _ = read_reply(s)
            self.assertEqual(r.status, 400)
        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=WAIT) as s:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"y" * 70000 + b"\r\n\r\n")
            r, _ = read_reply(s)
            self.assertEqual(r.status, 400)
        self.assertEqual(call("GET", "/api/status").status, 200)


class HostAndOrigin(WebUiTest):
    def test_names_and_pages_allowed_to_reach_the_api(self):
        self.start("127.0.0.1:20001")
        cases = [
            # method, path, headers (host None: no Host field), allowed
            ("GET", "/api/status", {"host": "evil.example:14444"}, False),
            ("GET", "/api/status", {"host": None}, False),
            ("GET", "/api/status", {"host": "LOCALHOST:80"}, True),
            ("GET", "/api/status", {"host": "127.0.0.1"}, True),
            ("GET", "/api/status", {"host": "localhost"}, True),
            ("GET", "/api/status", {"headers": {"Origin": "http://evil.example"}}, True),
            ("POST", "/api/disconnect", {}, True),
            ("POST", "/api/disconnect", {"headers": {"Origin": "http://evil.example"}}, False),
            ("POST", "/api/disconnect", {"headers": {"Origin": "null"}}, False),
            ("POST", "/api/disconnect", {"headers": {"Origin": "http://127.0.0.1:14444"}}, True),
            ("POST", "/api/disconnect", {"host": "localhost:14444", "headers": {"Origin": "http://localhost:14444"}},
             True),
            ("POST", "/api/disconnect", {"host": "127.0.0.1", "headers": {"Origin": "http://127.0.0.1"}}, True),
            ("POST", "/api/disconnect", {"headers": {"Origin": "http://127.0.0.1:8080"}}, False),
            ("POST", "/api/disconnect", {"headers": {"Sec-Fetch-Site": "cross-site"}}, False),
            ("POST", "/api/disconnect", {"headers": {"Sec-Fetch-Site": "same-site"}}, False),
            ("POST", "/api/disconnect", {"headers": {"Sec-Fetch-Site": "same-origin"}}, True),
            ("POST", "/api/logout", {"headers": {"Origin": "http://evil.example"}}, False),
            ("DELETE", "/api/tunnels/x", {"headers": {"Sec-Fetch-Site": "cross-site"}}, False),
        ]
        for method, path, kw, allowed in cases:
            r = call(method, path, **kw)
            self.assertIsNone(r.header("access-control-allow-origin"))
            if allowed:
                self.assertEqual(r.status, 200, (method, path, kw, r))
            else:
                self.assertEqual((r.status, r.header("content-type")), (403, TEXT), (method, path, kw))
        # The refused logout deleted nothing.
        self.assertTrue(os.path.exists(os.path.join(self.config, "credentials.json")))
        self.assertIn(b'"has_api_key":true', call("GET", "/api/status").body)


    def test_absolute_form_targets_route_by_their_path(self):
        g = self.gateway()
        self.start(g.listen)
        base = "http://127.0.0.1:%d" % UI_PORT
        self.assertReply(call("GET", base + "/api/status"), self.status_bytes(True, False, g.listen))
        self.assertReply(call("GET", "HTTP://localhost:%d/api/status" % UI_PORT),
                         self.status_bytes(True, False, g.listen))
        for target in (base + "/", base):
            page = call("GET", target)
            self.assertEqual((page.status, page.header("content-type")), (200, "text/html; charset=utf-8"), target)
            self.assertEqual(page.body, call("GET", "/").body)
        self.assertReply(call("POST", base + "/api/disconnect"), SUCCESS)
        # The target's authority answers to the same rule as the Host field:
        # either naming another host is refused, whatever the other says.
        for target, host in (("http://evil.example/api/status", "127.0.0.1:%d" % UI_PORT),
                             (base + "/api/status", "evil.example")):
            r = call("GET", target, host=host)
            self.assertEqual((r.status, r.header("content-type")), (403, TEXT), (target, host))


if __name__ == "__main__":
    run_in_private_netns(sys.argv[1:], sys.modules[__name__], os.path.abspath(__file__))
