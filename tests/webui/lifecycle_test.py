#!/usr/bin/env python3
"""Web UI mode from start to end: the lines it prints, the browser launch,
the loopback-only listener, a taken port, and the ends by Ctrl+C, SIGTERM
and SIGHUP with and without a gateway connection.

Usage: lifecycle_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY.

The set-up is webui_test.py's: a loopback-only network namespace per test,
HOME and the XDG folders of its own, the key in credentials.json, the
recording xdg-open stub.
"""
import os
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxtest import RULE, WAIT, run_in_private_netns, wait_until  # noqa: E402
from webui_test import SUCCESS, UI_PORT, WebUiTest, call, post_json, received  # noqa: E402


class Lifecycle(WebUiTest):
    def test_lines_browser_loopback_only_and_ctrl_c_without_connection(self):
        g = self.gateway()
        c = self.start(g.listen)
        out = c.out.text()
        lines = ("  Web UI: http://127.0.0.1:14444\n  Opening browser...\n\n"
                 "  Keep this window open. Press Ctrl+C to exit.\n" + RULE + "\n"
                 " INFO UI server listening on http://127.0.0.1:14444\n")
        self.assertTrue(out.endswith(lines), out)
        self.assertIn("v 0.1.14", out.split("Web UI:")[0])  # the banner comes first
        wait_until(lambda: os.path.exists(self.opened), "the browser launch")
        with open(self.opened) as f:
            self.assertEqual(f.read(), "http://127.0.0.1:14444\n")
        # Loopback only: another loopback address of the namespace is refused.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", UI_PORT), timeout=WAIT)
        self.assertReply(call("GET", "/api/status"), self.status_bytes(True, False, g.listen))
        c.interrupt()
        self.assertEqual(c.finish(), 0)
        self.assertEqual(c.err.text(), "\n  Shutting down gracefully...\n")
        self.assertNotIn("tunnels disconnected gracefully", c.out.text())
        self.assertEqual(g.stats()["clients_total"], 0)

    def test_a_taken_port_ends_with_the_bind_error(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", UI_PORT))
        taken.listen()
        self.addCleanup(taken.close)
        c = self.start("127.0.0.1:20001", ready=False)
        self.assertEqual(c.finish(), 1)
        self.assertEqual(c.err.text(), "\nError: Address already in use (os error 98)\n\n")
        self.assertIn("  Keep this window open. Press Ctrl+C to exit.\n" + RULE + "\n", c.out.text())
        self.assertNotIn("UI server listening", c.out.text())
        # The browser launch is queued before the bind and nothing waits for
        # it: the program may end before it runs, so it is not checked here.

    def test_ctrl_c_while_connected_closes_every_tunnel_then_goes_away(self):
        g = self.gateway()
        c = self.start(g.listen, "--ui-port", "15555")
        self.assertIn("  Web UI: http://127.0.0.1:15555\n", c.out.text())
        self.assertReply(call("POST", "/api/connect", port=15555), SUCCESS)
        for sub in ("one", "two"):
            r = post_json("/api/tunnels", {"protocol": "http", "local_port": 3000, "subdomain": sub}, port=15555,
                          host="127.0.0.1:15555")
            self.assertEqual(r.status, 200, r)
        c.interrupt()
        self.assertEqual(c.finish(), 0)
        self.assertEqual(c.err.text(), "\n  Shutting down gracefully...\n")
        out = c.out.text()
        self.assertRegex(out, r"\n\d\d:\d\d:\d\d Disconnected: one, two\n INFO tunnels disconnected gracefully\n$")
        self.assertEqual([m["tunnel_id"] for m in received(g, "tunnel_close")], ["tun-1", "tun-2"])
        self.assertEqual(g.wait_event("goaway_received")["reason"], "client disconnect")

    def test_sigterm_and_sighup_end_as_ctrl_c_does(self):
        # A service manager's stop and a closed terminal: every tunnel closed,
        # then the GoAway, exit code 0.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                g = self.gateway()
                c = self.start(g.listen)
                self.assertReply(call("POST", "/api/connect"), SUCCESS)
                for sub in ("one", "two"):
                    r = post_json("/api/tunnels", {"protocol": "http", "local_port": 3000, "subdomain": sub})
                    self.assertEqual(r.status, 200, r)
                c.proc.send_signal(sig)
                self.assertEqual(c.finish(), 0)
                self.assertEqual(c.err.text(), "\n  Shutting down gracefully...\n")
                self.assertRegex(c.out.text(),
                                 r"\n\d\d:\d\d:\d\d Disconnected: one, two\n INFO tunnels disconnected gracefully\n$")
                self.assertEqual([m["tunnel_id"] for m in received(g, "tunnel_close")], ["tun-1", "tun-2"])
                self.assertEqual(g.wait_event("goaway_received")["reason"], "client disconnect")

    def test_a_noisy_failing_browser_opener_stays_off_the_console(self):
        # A launcher that talks on both streams (as xdg-open does without a
        # display) and fails: one log line, the address already on screen.
        with open(os.path.join(self.tmp, "bin", "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "xdg-open: no method available for opening $1"\n'
                    'echo "/usr/bin/w3m: not found" >&2\nexit 3\n')
        c = self.start("127.0.0.1:20001")
        c.out.wait_for(r"^ WARN could not open a browser; open the address above$")
        self.assertReply(call("GET", "/api/status"), self.status_bytes(True, False, "127.0.0.1:20001"))
        c.interrupt()
        self.assertEqual(c.finish(), 0)
        out, err = c.out.text(), c.err.text()
        for noise in ("xdg-open:", "no method", "w3m", "not found"):
            self.assertNotIn(noise, out + err)
        self.assertEqual(out.count("WARN"), 1, out)
        self.assertLess(out.index("  Web UI: http://127.0.0.1:14444\n"), out.index(" WARN could not open"))
        self.assertEqual(err, "\n  Shutting down gracefully...\n")


if __name__ == "__main__":
    run_in_private_netns(sys.argv[1:], sys.modules[__name__], os.path.abspath(__file__))
