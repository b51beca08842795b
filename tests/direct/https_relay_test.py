"""The direct HTTPS server's relaying through its driver (velmorix-direct-serve
https): the bytes both ways, the limits on visitors and requests, routes
added and removed while it runs, and bad input from visitors.

Environment and set-up: https_e2e_test.py's (a network namespace of its own
per run, a test CA and its leaves, local HTTP services on loopback).
Usage: https_relay_test.py [TestClass[.test] ...]
"""
import base64
import hashlib
import json
import os
import resource
import socket
import ssl
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from https_e2e_test import (APP, BASE, MIB, NO_ROUTE_REPLY, OTHER, PROBE_REPLY, DirectTest, Named,  # noqa: E402
                            curl, enter_namespace, json_of, pki, read_request, s_client, split_reply,
                            tls_connect, tls_recv_until_closed)
from vxtest import WAIT, ReservedPort, SocketServer, recv_all, run_classes, wait_until  # noqa: E402


class Relay(DirectTest):
    def test_bytes_reach_the_service_unchanged(self):
        # A request target that is not UTF-8: routed by its Host line, relayed as received.
        request = b"GET /caf\xe9/\xff\xfe?q=\x80 HTTP/1.1\r\nHost: app.example.test\r\n\r\n"
        rc, out = s_client(request)
        self.assertEqual(base64.b64decode(json_of(out)["head"]) + b"\r\n\r\n", request)
        # A 5 MB POST.
        body = os.urandom(5 * 1000 * 1000)
        path = os.path.join(pki().dir, "post.bin")
        with open(path, "wb") as f:
            f.write(body)
        r = curl(APP, "/upload", "--data-binary", "@" + path)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual((got["len"], got["sha256"]), (len(body), hashlib.sha256(body).hexdigest()))

    def test_large_download_arrives_whole(self):
        block = os.urandom(MIB)
        size = 64 * MIB
        want = hashlib.sha256(block * 64).hexdigest()

        def send(conn):
            if read_request(conn) is None:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            for _ in range(64):
                conn.sendall(block)
        big = self.service(SocketServer(send))
        self.serve.ok("route big 127.0.0.1:%d" % big.port)
        self.serve.ok("cert big %s %s" % (pki().cert("app"), pki().key("app")))
        out = os.path.join(pki().dir, "download.bin")
        r = curl("big." + BASE, "/", "-k", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want)
        os.unlink(out)

    def test_service_down_gives_no_bytes(self):
        down = ReservedPort()
        self.addCleanup(down.close)
        self.serve.ok("route app 127.0.0.1:%d" % down.port)
        rc, out = s_client(b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n")
        self.assertEqual(out, b"")
        self.serve.out.wait_for(r"^DEBUG P2P connection error: failed to connect to local service peer_addr=")

    def test_close_delimited_reply_completes_with_close_notify(self):
        body = b"the end of the connection ends this reply\n" * 1000

        def answer(conn):
            if read_request(conn) is not None:
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
        legacy = self.service(SocketServer(answer))
        self.serve.ok("route app 127.0.0.1:%d" % legacy.port)
        r = curl(APP)  # curl reports a reply cut without close_notify as an error
        self.assertEqual((r.returncode, r.stdout), (0, body), r.stderr)
        conn = tls_connect()
        conn.sendall(b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n")
        data, clean = tls_recv_until_closed(conn)
        conn.close()
        self.assertEqual(split_reply(data)[1], body)
        self.assertTrue(clean, "the reply ended without close_notify")

    def test_visitor_end_reaches_the_service(self):
        # The service answers only once it has seen the end of the request.
        def answer(conn):
            data = recv_all(conn)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\ngot %d bytes" % len(data))
        half = self.service(SocketServer(answer))
        self.serve.ok("route app 127.0.0.1:%d" % half.port)
        request = b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n"
        # The end as a bare TCP FIN: the TLS reading side stays, and the
        # reply arrives whole, ended by close_notify.
        conn = tls_connect()
        conn.sendall(request)
        fin = socket.socket(fileno=os.dup(conn.fileno()))
        fin.shutdown(socket.SHUT_WR)
        fin.close()
        data, clean = tls_recv_until_closed(conn)
        conn.close()
        self.assertEqual(data, b"HTTP/1.0 200 OK\r\n\r\ngot %d bytes" % len(request))
        self.assertTrue(clean)
        # The end as close_notify: the service sees it as well.
        conn = tls_connect()
        conn.sendall(request)
        try:
            conn.unwrap()  # sends close_notify; the reply then comes after it, which the ssl module refuses
        except (ssl.SSLError, OSError):
            pass
        conn.close()
        wait_until(lambda: half.active == 0, "the service to see the end")


class Limits(DirectTest):
    ARGS = ("--handshake-ms", "300", "--first-read-ms", "300", "--idle-ms", "600")

    def test_silent_handshake_is_dropped(self):
        raw = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
        self.assertEqual(recv_all(raw), b"")
        raw.close()
        self.serve.out.wait_for(r"^DEBUG TLS handshake failed: Connection timed out \(os error 110\) peer_addr=")

    def test_silent_first_read_is_dropped(self):
        conn = tls_connect()
        data, _ = tls_recv_until_closed(conn)
        conn.close()
        self.assertEqual(data, b"")
        self.serve.out.wait_for(r"^DEBUG P2P connection error: Connection timed out \(os error 110\) peer_addr=")

    def test_idle_relay_is_dropped(self):
        gone = threading.Event()

        def hold(conn):
            read_request(conn)
            recv_all(conn)  # until the server closes the local connection
            gone.set()
        silent = self.service(SocketServer(hold))
        self.serve.ok("route app 127.0.0.1:%d" % silent.port)
        conn = tls_connect()
        conn.sendall(b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n")
        data, _ = tls_recv_until_closed(conn)
        conn.close()
        self.assertEqual(data, b"")
        self.assertTrue(gone.wait(WAIT))


    @unittest.skipIf(os.environ.get("VX_SANITIZED") == "1",
                     "the sanitizers' own memory checks need descriptors and misreport without them")
    def test_accept_errors_are_logged_and_the_loop_goes_on(self):
        # No descriptor left for the next accept: EMFILE, a WARN per try
        # (paced), and service again once descriptors are there.
        pid = self.serve.proc.pid
        used = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, old[1]))
        try:
            waiting = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
            self.serve.out.wait_for(r"^ WARN P2P accept error: Too many open files \(os error 24\)$")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        waiting.close()
        rc, out = s_client(b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n")
        self.assertEqual(out, PROBE_REPLY)


class Routes(DirectTest):
    def test_replaced_route_applies_to_new_connections(self):
        a = self.service(Named("A"))
        b = self.service(Named("B"))
        self.serve.ok("route app 127.0.0.1:%d" % a.port)
        request = b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n"
        first = tls_connect()
        first.sendall(request)
        self.assertEqual(first.recv(4096), b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA")
        self.serve.ok("route app 127.0.0.1:%d" % b.port)
        first.sendall(request)  # the open connection keeps its route
        self.assertEqual(first.recv(4096), b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA")
        first.close()
        second = tls_connect()
        second.sendall(request)
        self.assertEqual(second.recv(4096), b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB")
        second.close()

    def test_remove_route_takes_the_certificate_too(self):
        self.serve.ok("route other 127.0.0.1:%d" % self.echo.port)
        early = tls_connect()  # handshake done before the removal
        self.serve.ok("unroute app")
        self.assertEqual(self.serve.stats()["certs"], 1)
        r = curl(APP)
        self.assertEqual(r.returncode, 35, r.stderr)
        early.sendall(b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n")
        self.assertEqual(tls_recv_until_closed(early)[0], NO_ROUTE_REPLY)
        early.close()
        r = curl(OTHER)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_stop_frees_the_port_while_a_relay_finishes(self):
        release = threading.Event()
        body = b"x" * 100000

        def slow(conn):
            if read_request(conn) is None:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:50000])
            release.wait(WAIT)
            conn.sendall(body[50000:])
        s = self.service(SocketServer(slow))
        self.serve.ok("route app 127.0.0.1:%d" % s.port)
        conn = tls_connect()
        conn.sendall(b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n")
        got = b""
        while len(got) < 50000:
            got += conn.recv(65536)
        self.serve.ok("stop")
        self.serve.ok("stop")  # a second stop does nothing
        wait_until(lambda: self.serve.log_count(r"^ INFO P2P HTTPS server shutting down$") == 1, "the loop to end")
        self.assertEqual(self.serve.log_count(r"^ INFO P2P HTTPS server stopped$"), 1)
        self.assertFalse(self.serve.stats()["running"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
        self.serve.ok("start")  # the port binds again at once, the relay still open
        release.set()
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        conn.close()
        self.assertEqual(split_reply(got)[1], body)
        rc, out = s_client(b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n")
        self.assertEqual(out, PROBE_REPLY)


class BadInput(DirectTest):
    def client_hello(self):
        ctx = ssl.create_default_context(cafile=pki().ca)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(incoming, outgoing, server_hostname=APP)
        with self.assertRaises(ssl.SSLWantReadError):
            obj.do_handshake()
        return outgoing.read()

    def test_broken_handshakes_end_quietly(self):
        hello = self.client_hello()
        before = self.serve.log_count(r"^DEBUG TLS handshake failed: ")
        cases = [
            ("garbage", os.urandom(2000), False),
            ("plain HTTP", b"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", False),
            ("cut hello", hello[:len(hello) // 2], False),
            ("reset mid-handshake", hello[:len(hello) // 2], True),  # once the server has taken it
            ("record header only", b"\x16\x03\x01\xff\xff", False),
        ]
        for name, data, reset in cases:
            with self.subTest(name):
                raw = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
                raw.sendall(data)
                if reset:
                    wait_until(lambda: self.serve.stats()["connections"] == 1, "the connection to be taken")
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                else:
                    raw.shutdown(socket.SHUT_WR)
                    try:
                        recv_all(raw)
                    except ConnectionResetError:
                        pass
                raw.close()
        wait_until(lambda: self.serve.log_count(r"^DEBUG TLS handshake failed: ") >= before + len(cases),
                   "a handshake failure per case")
        rc, out = s_client(b"GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n")
        self.assertEqual(out, PROBE_REPLY)

    def test_visitor_that_closes_before_sending_is_not_logged(self):
        lines_before = self.serve.out.text().count("\n")
        conn = tls_connect()
        try:
            conn.unwrap()  # close_notify; the server closes without answering it
        except (ssl.SSLError, OSError):
            pass
        conn.close()
        self.serve.wait_settled()
        new = self.serve.out.text().splitlines()[lines_before:]
        self.assertEqual([l for l in new if not l.startswith("ok")], [])


if __name__ == "__main__":
    if sys.argv[1:] != ["--list-classes"]:
        enter_namespace()
    run_classes(sys.argv[1:], sys.modules[__name__])
