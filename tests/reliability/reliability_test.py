#!/usr/bin/env python3
"""Reliability runs of the real `velmorix` program against the test gateway:
faults on every side, a hostile gateway, and (not in CI) a soak mode. Data
integrity under concurrency and load are load_test.py's; the set-up both
share is fixture.py.

Usage:
  reliability_test.py CLASS [CLASS...]   run these unittest classes of this file
  reliability_test.py --soak MINUTES     mixed traffic for MINUTES, then a summary

Environment: VELMORIX (the program), TEST_GATEWAY (velmorix-test-gateway),
VX_REL_SCALE (a factor for sizes and counts, default 1; the sanitizer builds
pass a smaller one).

Everything runs on loopback. Every timeout here is a hang guard only; no
assertion depends on how fast anything is.
"""
import json
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fixture import (Base, background_transfer, close_if_connected, do_transfer, fd_count, pattern,  # noqa: E402
                     quietly, raise_fd_limit, recv_exact, recv_line, reset_close, rss_kib, scaled)
from vxtest import MIB, RULE, WAIT, host_port, recv_all, run_classes, wait_until  # noqa: E402


class GatewayFaults(Base):
    """The gateway ends or stalls while streams carry data."""

    def run_end(self, action, warning=None):
        svc, gw, c, public = self.start()
        # Paced: 32 MiB take at least 2.5 s, so the end comes mid-transfer.
        t, box = background_transfer(public, 32 * MIB, MIB, 11, paced=True)
        wait_until(lambda: gw.stats()["bytes_to_client"] > MIB, "the transfer to flow")
        action(gw)
        self.assert_lost(c, warning)
        t.join(WAIT)
        self.assertFalse(t.is_alive(), "the visitor hangs")
        self.assertIsNotNone(box["result"], "the transfer cannot have completed")
        # The program is gone, so is its connection to the local service.
        wait_until(lambda: svc.active == 0, "the local service's connection to close")

    def test_close(self):
        self.run_end(lambda gw: gw.ok("close"))

    def test_reset(self):
        self.run_end(lambda gw: gw.ok("reset"))

    def test_goaway(self):
        self.run_end(lambda gw: gw.ok("goaway server restart"))

    def test_tunnel_closed(self):
        self.run_end(lambda gw: gw.ok("tunnel-closed * maintenance"), "maintenance")

    def test_stall_then_resume(self):
        svc, gw, c, public = self.start()
        gw.ok("stall on")
        size = scaled(32 * MIB)
        t, box = background_transfer(public, size, size, 12)
        # The client's output towards the gateway piles up while nothing reads it.
        before = gw.stats()["bytes_from_client"]
        time.sleep(1.0)
        self.assertLess(gw.stats()["bytes_from_client"] - before, size + 1)
        gw.ok("stall off")
        t.join(WAIT)
        self.assertIsNone(box.get("result", "hung"))
        self.assertTrue(gw.ok("ping 30000").startswith("ok pong"))
        self.assert_no_leak(gw, c, svc)


class LocalServiceFaults(Base):
    """The local service fails in the ways a real one does; the tunnel goes on
    and nothing of the dead connections stays in the client."""

    def visit(self, public, payload):
        with socket.create_connection(host_port(public), timeout=WAIT) as s:
            s.sendall(payload)
            return recv_all(s)

    def test_refused(self):
        hold = socket.socket()
        hold.bind(("127.0.0.1", 0))
        self.addCleanup(hold.close)
        gw = self.gateway()
        c = self.client(["http", str(hold.getsockname()[1]), "--server", gw.listen])
        c.out.wait_for(r"^" + RULE + r"\n\n")
        public = gw.wait_event("tunnel_created")["public"]
        self.visit(public, b"GET / HTTP/1.1\r\n\r\n")
        gw.wait_streams_closed()
        self.baseline = fd_count(c.pid)
        for i in range(scaled(200, 20)):
            reply = self.visit(public, b"GET /%d HTTP/1.1\r\n\r\n" % i)
            self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply[:80])
            self.assertTrue(reply.endswith(b"Failed to connect to local service: Connection refused (os error 111)"))
        self.assert_no_leak(gw, c)

    def table(self):
        def reset_at_once(conn):
            recv_line(conn)
            reset_close(conn)

        def reset_mid_answer(conn):
            recv_line(conn)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + b"p" * 100000)
            reset_close(conn)

        def close_early(conn):
            recv_line(conn)
            conn.sendall(b"HTTP/1.0 413 Too Large\r\n\r\n")  # closes without reading the body

        def slow_answer(conn):
            recv_line(conn)
            drain = quietly(recv_all, conn)  # reads the whole request meanwhile
            body = pattern(5, 20000)
            conn.sendall(b"HTTP/1.0 200 OK\r\n")
            for i in range(0, len(body), 1000):
                time.sleep(0.01)
                conn.sendall(body[i:i + 1000])
            conn.shutdown(socket.SHUT_WR)
            drain.join(WAIT)

        def stall_then_close(conn):
            recv_line(conn)
            time.sleep(1.0)  # neither reads nor writes

        # A service that closes with request bytes unread resets its
        # connection, and a reset may discard what it sent before: then the
        # relay saw no data and answers 502.
        no_data = lambda r: r.startswith(b"HTTP/1.1 502 Bad Gateway\r\n") and r.endswith(
            b"Local service closed without sending a response")
        return [
            ("reset_at_once", reset_at_once, no_data),
            ("reset_mid_answer", reset_mid_answer,
             lambda r: r and (b"HTTP/1.0 200 OK\r\n\r\n" + b"p" * 100000).startswith(r) or no_data(r)),
            ("close_early", close_early, lambda r: r == b"HTTP/1.0 413 Too Large\r\n\r\n" or no_data(r)),
            ("slow_answer", slow_answer, lambda r: r == b"HTTP/1.0 200 OK\r\n" + pattern(5, 20000)),
            ("stall_then_close", stall_then_close, lambda r: r.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")),
        ]

    def test_failures(self):
        for name, handle, check in self.table():
            with self.subTest(name):
                svc, gw, c, public = self.start(handle, mode="http")
                body = b"b" * scaled(2 * MIB)
                threads, replies = [], []

                def one(i):
                    try:
                        replies.append(self.visit(public, b"PUT /%d HTTP/1.0\r\n\r\n" % i + body))
                    except OSError as e:  # the service may reset while the body is still going out
                        replies.append(("os", str(e)))

                for i in range(8):
                    threads.append(threading.Thread(target=one, args=(i,), daemon=True))
                    threads[-1].start()
                for t in threads:
                    t.join(WAIT)
                    self.assertFalse(t.is_alive(), "a visitor hangs")
                for r in replies:
                    if isinstance(r, bytes):
                        self.assertTrue(check(r), "%s: %r" % (name, r[:120]))
                self.assert_no_leak(gw, c, svc)
                c.kill()


class VisitorFaults(Base):
    CTEST_LABELS = ("concurrency",)  # many streams at once: also run under TSan

    def test_visitor_resets_mid_transfer(self):
        svc, gw, c, public = self.start()
        for i in range(scaled(20, 4)):
            s = socket.create_connection(host_port(public), timeout=WAIT)
            s.sendall(b"X %d %d %d\n" % (0, 4 * MIB, i))
            recv_exact(s, 100000)
            reset_close(s)
        self.assertIsNone(do_transfer(public, 1000, 1000, 99))
        self.assert_no_leak(gw, c, svc)

    def test_visitor_never_reads(self):
        svc, gw, c, public = self.start()
        size = scaled(48 * MIB, 24 * MIB)
        stuck = socket.create_connection(host_port(public), timeout=WAIT)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.sendall(b"X 0 %d 5\n" % size)
        wait_until(lambda: gw.stats()["bytes_from_client"] > 4 * MIB, "the download to start")
        # The other streams of the session go on meanwhile.
        for i in range(5):
            self.assertIsNone(do_transfer(public, 100000, 100000, 30 + i))
        self.assertTrue(gw.ok("ping 30000").startswith("ok pong"))
        stuck.close()
        # The relay lets go of the local service by itself, long before the
        # service's own send timeout (WAIT) would end the connection.
        wait_until(lambda: svc.active == 0, "the relay to close the local connection", timeout=30)
        self.assert_no_leak(gw, c, svc)




def header(version, ftype, flags, sid, length):
    return struct.pack(">BBHII", version, ftype, flags, sid, length)


class HostileGateway(Base):
    """Malformed input from the gateway: the frames that the decoder rejects
    end the session; everything else is skipped and the tunnel goes on."""

    ENDING = [
        ("bad_version", lambda gw: gw.ok("inject " + header(2, 4, 0, 0, 2).hex() + "7b7d")),
        ("version_zero", lambda gw: gw.ok("inject " + header(0, 0, 0, 1, 0).hex())),
        ("bad_type", lambda gw: gw.ok("frame 5 0 0")),
        ("type_255", lambda gw: gw.ok("frame 255 0 0 00000001")),
        ("oversized_length", lambda gw: gw.ok("inject " + header(1, 0, 0, 1, 1048577).hex())),
        ("huge_length", lambda gw: gw.ok("inject " + header(1, 4, 0, 0, 0xffffffff).hex())),
        # The transfer's own frames may follow the truncated one before the
        # close and end the session first (as a frame that is not valid).
        ("truncated_then_close", lambda gw: (gw.ok("inject " + header(1, 0, 0, 7, 100).hex() + "00" * 10),
                                             close_if_connected(gw))),
        ("truncated_header_then_close", lambda gw: (gw.ok("inject 0100"), close_if_connected(gw))),
    ]

    SKIPPED = [
        ("unknown_stream_data", ["frame 0 0 424242 " + "ab" * 1000]),
        ("unknown_stream_fin_rst", ["frame 0 4 424243", "frame 0 8 424244", "frame 0 12 424245"]),
        ("max_payload_unknown_stream", ["frame 0 0 424246 " + "cd" * 1048576]),
        ("syn_ack_from_gateway", ["frame 0 3 424247"]),
        ("window_update_short_and_unknown", ["frame 1 0 424248 01", "frame 1 0 424249 00010000"]),
        ("ping_short_and_pong", ["frame 2 0 0 0102", "frame 2 16 0 00000009"]),
        ("invalid_json", ["control {not json", "control ", "control [1,2,3]", "control \"text\"",
                          'control {"type":"no_such_type"}', 'control {"type":"tunnel_closed"}',
                          'control {"type":"usage_update","requests_count":"x"}',
                          "control " + "{" * 5000 + "}" * 5000]),
        ("control_with_odd_header", ["frame 4 63 77 7b7d"]),
        ("upper_flag_bits", ["frame 0 65280 424250 " + "ee" * 10]),
        ("goaway_flags_on_data", ["frame 0 16 424251 00"]),
    ]

    def test_ending_frames(self):
        for name, action in self.ENDING:
            with self.subTest(name):
                svc, gw, c, public = self.start()
                # At a random point of a running transfer.
                # Paced: 32 MiB take at least 2.5 s, so the frame comes mid-transfer.
                t, box = background_transfer(public, 32 * MIB, MIB, 50, paced=True)
                rng = random.Random(name)
                target = rng.randrange(0, 4 * MIB)
                wait_until(lambda: gw.stats()["bytes_to_client"] >= target, "the transfer to flow")
                action(gw)
                self.assert_lost(c)
                t.join(WAIT)
                self.assertFalse(t.is_alive(), "the visitor hangs")
                self.assertIsNotNone(box.get("result"), "the transfer cannot have completed")

    def test_skipped_frames(self):
        svc, gw, c, public = self.start()
        for name, commands in self.SKIPPED:
            with self.subTest(name):
                t, box = background_transfer(public, scaled(4 * MIB), scaled(4 * MIB), 60)
                for cmd in commands:
                    gw.ok(cmd)
                self.assertTrue(gw.ok("ping 30000").startswith("ok pong"), "the session stopped reading")
                t.join(WAIT)
                self.assertIsNone(box.get("result", "hung"))
                self.assertIsNone(c.proc.poll(), "the client ended")
        self.assert_no_leak(gw, c, svc)
        self.assertEqual(c.err.text(), "")

    def test_duplicate_syn(self):
        def until_eof(conn):
            recv_all(conn)

        svc, gw, c, public = self.start(until_eof)
        acks = gw.stats()["syn_acks_received"]
        gw.ok("frame 0 1 500001")
        wait_until(lambda: svc.active == 1, "the first relay to connect")
        gw.ok("frame 0 1 500001")  # the same id again: replaces the first stream
        wait_until(lambda: gw.stats()["syn_acks_received"] >= acks + 2, "the second SYN answered")
        gw.ok("frame 0 8 500001")  # resets the second
        self.assertTrue(gw.ok("ping 30000").startswith("ok pong"))
        wait_until(lambda: svc.active == 0, "both relays to end")
        self.assert_no_leak(gw, c, svc)
        self.assertIsNone(c.proc.poll())

    def test_memory_stays_bounded(self):
        svc, gw, c, public = self.start()
        rounds = scaled(10, 3)
        junk = ["frame 0 0 434343 " + "ab" * 1048576, "control {bad", "frame 1 0 434344 00000001",
                "frame 0 1 434345 ", "frame 0 8 434345"]
        samples = []
        for r in range(rounds):
            for _ in range(20):
                for cmd in junk:
                    gw.ok(cmd)
            self.assertTrue(gw.ok("ping 30000").startswith("ok pong"))
            samples.append(rss_kib(c.pid))
        # 200 MiB of junk went through; the program keeps no more than a few MiB of it.
        print("rss samples (KiB):", samples, file=sys.stderr)
        self.assertLess(max(samples) - samples[0], 64 * 1024, samples)
        self.assert_no_leak(gw, c, svc)


def soak(minutes):
    """Mixed traffic for `minutes`; samples RSS and descriptors; prints a summary."""
    raise_fd_limit()
    case = Base("run")
    case.run = lambda: None
    case.setUp()
    try:
        svc, gw, c, public = case.start()
        start_fds = case.baseline
        stop_at = time.monotonic() + minutes * 60
        stats = {"transfers": 0, "short": 0, "resets": 0, "failures": []}
        lock = threading.Lock()
        samples = []

        def mixer(wid):
            rng = random.Random(wid)
            while time.monotonic() < stop_at:
                kind = rng.random()
                try:
                    if kind < 0.15:
                        size = rng.choice((rng.randrange(0, 64 * MIB + 1), rng.randrange(0, MIB)))
                        r = do_transfer(public, rng.randrange(0, size + 1), size, rng.randrange(1 << 30))
                        key = "transfers"
                    elif kind < 0.25:
                        s = socket.create_connection(host_port(public), timeout=WAIT)
                        s.sendall(b"X 0 %d 1\n" % (8 * MIB))
                        recv_exact(s, rng.randrange(0, 2 * MIB))
                        reset_close(s)
                        r, key = None, "resets"
                    else:
                        with socket.create_connection(host_port(public), timeout=WAIT) as s:
                            s.sendall(b"PING\n")
                            got = recv_all(s)
                        r = None if got == b"HTTP/1.0 200 OK\r\n\r\nok" else "short: %r" % got[:60]
                        key = "short"
                except OSError as e:
                    r, key = "os error: %s" % e, "transfers"
                with lock:
                    stats[key] += 1
                    if r:
                        stats["failures"].append(r)

        workers = [threading.Thread(target=mixer, args=(i,), daemon=True) for i in range(6)]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            samples.append((time.monotonic(), rss_kib(c.pid), fd_count(c.pid)))
            time.sleep(5)
        gw.wait_streams_closed()
        wait_until(lambda: 0 < fd_count(c.pid) <= start_fds, "descriptors back", timeout=60)
        end_fds = fd_count(c.pid)
        st = gw.stats()
        rss = [s[1] for s in samples]
        fds = [s[2] for s in samples]
        third = max(1, len(rss) // 3)
        print(json.dumps({
            "duration_s": round(minutes * 60),
            "bytes_relayed": st["bytes_to_client"] + st["bytes_from_client"],
            "streams": st["streams_total"],
            "transfers": stats["transfers"], "short_streams": stats["short"], "visitor_resets": stats["resets"],
            "failures": len(stats["failures"]), "first_failures": stats["failures"][:5],
            "rss_kib_first_third_max": max(rss[:third]), "rss_kib_last_third_max": max(rss[-third:]),
            "rss_kib_first_third_median": sorted(rss[:third])[third // 2],
            "rss_kib_last_third_median": sorted(rss[-third:])[third // 2],
            "rss_samples": len(rss),
            "peak_rss_kib": max(rss), "fds_start": start_fds, "fds_end": end_fds, "fds_peak": max(fds),
            "client_alive": c.proc.poll() is None}, indent=1))
        ok = not stats["failures"] and c.proc.poll() is None and end_fds <= start_fds
        return 0 if ok else 1
    finally:
        case.doCleanups()


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--soak"]:
        sys.exit(soak(float(args[1])))
    run_classes(args, sys.modules[__name__])
