#!/usr/bin/env python3
"""Reliability runs of the real `velmorix` program against the test gateway
under concurrency: data integrity over many streams at once, and load.

Usage: load_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment and set-up: reliability_test.py's (fixture.py).

Everything runs on loopback. Every timeout here is a hang guard only; no
assertion depends on how fast anything is.
"""
import hashlib
import os
import random
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fixture import Base, do_transfer, fd_count, pattern, recv_exact, recv_line, scaled, send_chunked  # noqa: E402
from vxtest import MIB, WAIT, host_port, recv_all, run_classes, wait_until  # noqa: E402


class Integrity(Base):
    """Concurrent transfers both ways, random sizes and chunking, checksummed at the far ends."""
    CTEST_LABELS = ("concurrency",)

    def run_mix(self, count, max_size, parallel):
        svc, gw, c, public = self.start()
        rng = random.Random(20261216)
        jobs = []
        for i in range(count):
            pick = lambda: rng.choice((0, 1, rng.randrange(2, 70000), rng.randrange(0, max_size + 1)))
            jobs.append((pick(), pick(), 1000 + i))
        jobs[0] = (max_size, 0, 999)
        jobs[1] = (0, max_size, 998)
        failures = []
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not jobs:
                        return
                    up, down, seed = jobs.pop()
                try:
                    r = do_transfer(public, up, down, seed)
                except OSError as e:
                    r = "os error: %s" % e
                if r:
                    with lock:
                        failures.append("up=%d down=%d seed=%d: %s" % (up, down, seed, r))

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 3)
            self.assertFalse(t.is_alive(), "a transfer hangs")
        self.assertEqual(failures, [])
        self.assert_no_leak(gw, c, svc)
        return gw

    def test_concurrent_random_transfers(self):
        self.run_mix(scaled(48, 12), scaled(8 * MIB, MIB), 12)


class Load(Base):
    CTEST_LABELS = ("concurrency",)

    def test_ten_thousand_streams(self):
        svc, gw, c, public = self.start()
        total = scaled(10000, 1000)
        failures = []
        counter = iter(range(total))
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    i = next(counter, None)
                if i is None:
                    return
                try:
                    with socket.create_connection(host_port(public), timeout=WAIT) as s:
                        s.sendall(b"PING\n")
                        r = recv_all(s)
                    if r != b"HTTP/1.0 200 OK\r\n\r\nok":
                        with lock:
                            failures.append((i, r[:80]))
                except OSError as e:
                    with lock:
                        failures.append((i, str(e)))

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 2)
            self.assertFalse(t.is_alive(), "hangs")
        self.assertEqual(failures[:5], [])
        self.assertGreaterEqual(gw.stats()["streams_total"], total)
        self.assert_no_leak(gw, c, svc)

    def test_thousand_concurrent(self):
        release = threading.Event()

        def held(conn):
            recv_line(conn)
            release.wait(WAIT)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")

        svc, gw, c, public = self.start(held)
        n = scaled(1000, 200)
        socks = []
        try:
            for i in range(n):
                s = socket.create_connection(host_port(public), timeout=WAIT)
                s.sendall(b"GET /%d HTTP/1.0\r\n" % i)
                socks.append(s)
            wait_until(lambda: svc.active >= n, "%d local connections" % n)
            self.assertEqual(gw.stats()["streams_open"], n)
            self.assertGreater(fd_count(c.pid), n)  # one local connection per stream
            release.set()
            for s in socks:
                self.assertEqual(recv_all(s), b"HTTP/1.0 200 OK\r\n\r\nok")
        finally:
            release.set()
            for s in socks:
                s.close()
        self.assert_no_leak(gw, c, svc)

    def test_slow_consumer_among_fast_ones(self):
        # A local service that stops reading an upload: its stream's queue
        # fills and the session stops reading, so every stream waits (pings
        # too); once the service reads again all of it flows, nothing lost.
        go = threading.Event()
        size = scaled(64 * MIB, 48 * MIB)

        def handle(conn):
            line = recv_line(conn)
            if line.startswith(b"SLOW"):
                go.wait(WAIT)
                h = hashlib.sha256()
                n = recv_exact(conn, size, h)
                conn.sendall(b"%s %d\n" % (h.hexdigest().encode(), n))
            else:
                conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
                conn.sendall(b"ok")

        svc, gw, c, public = self.start(handle)
        data = pattern(77, size)
        slow = socket.create_connection(host_port(public), timeout=WAIT)
        box = {}

        def upload():
            try:
                slow.sendall(b"SLOW\n")
                send_chunked(slow, data, random.Random(3))
                box["reply"] = recv_all(slow)
            except OSError as e:
                box["reply"] = str(e)
            slow.close()

        t = threading.Thread(target=upload, daemon=True)
        t.start()
        # Wait for the stall: a ping no longer comes back.
        wait_until(lambda: not gw.admin("ping 300").startswith("ok"), "the session to stall", step=0.2)
        fast = []

        def visitor():
            with socket.create_connection(host_port(public), timeout=WAIT) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                fast.append(recv_all(s))

        vs = [threading.Thread(target=visitor, daemon=True) for _ in range(4)]
        for v in vs:
            v.start()
        go.set()
        for v in vs:
            v.join(WAIT)
        t.join(WAIT)
        self.assertEqual(fast, [b"HTTP/1.0 200 OK\r\n\r\nok"] * 4)
        self.assertEqual(box.get("reply"), b"%s %d\n" % (hashlib.sha256(data).hexdigest().encode(), size))
        self.assertTrue(gw.ok("ping 30000").startswith("ok pong"))
        self.assert_no_leak(gw, c, svc)


if __name__ == "__main__":
    run_classes(sys.argv[1:], sys.modules[__name__])
