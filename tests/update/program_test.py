#!/usr/bin/env python3
"""The self-update as the program shows it: the notice of a newer version
before other commands, a check that never delays them, `velmorix update`
through the full program's command dispatch, and a signal during the
download.

Usage: program_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment and set-up: e2e_test.py's (a copy of the program, a local HTTPS
release server trusted through SSL_CERT_FILE).
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_test import CURRENT, VELMORIX, VERSION_PATH, Base, digest, version  # noqa: E402
from vxtest import run_classes  # noqa: E402


class Notice(Base):
    NOTICE = f"  \u2b06 Update available: v0.2.0 (current: v{CURRENT}). Run `velmorix update` to upgrade.\n\n"

    def test_notice(self):
        cases = {
            "newer": (version("0.2.0"), self.NOTICE),
            "slow but in time": ({"stall": 1, **version("0.2.0")}, self.NOTICE),
            "same": (version(CURRENT), ""),
            "html": ({"body": "<html/>"}, ""),
            "too late": ({"stall": 60, **version("0.2.0")}, ""),
        }
        for name, (answer, want) in cases.items():
            with self.subTest(name):
                self.serve(answer)
                r = self.svc.run(self.exe, ["notice"])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, "before\nafter\n", r)
                self.assertEqual(r.err, want, r)
                self.assertLess(r.elapsed, 30, r)


# ---------------------------------------------------------------------------
# The full program: these need its command dispatch.

class ProgramBase(Base):
    program = VELMORIX


class ProgramNotice(ProgramBase):
    def test_notice_before_http(self):
        cases = {
            "newer": ({"stall": 1, **version("0.2.0")}, True),
            "too late": ({"stall": 60, **version("0.2.0")}, False),
            "none": (version(CURRENT), False),
        }
        for name, (answer, shown) in cases.items():
            with self.subTest(name):
                self.serve(answer)
                # No stored key: the banner, the notice, then the error.
                r = self.svc.run(self.exe, ["http", "8080"], stdin=None)
                self.assertEqual(r.rc, 1, r)
                self.assertIn("No API key found", r.err, r)
                self.assertEqual(Notice.NOTICE in r.err, shown, r)
                if shown:
                    self.assertLess(r.err.index(Notice.NOTICE), r.err.index("Error:"), r)
                self.assertLess(r.elapsed, 30, r)
                self.assertIn(VERSION_PATH, self.svc.paths_requested())

    def test_no_notice_for_status(self):
        self.serve(version("0.2.0"))
        r = self.svc.run(self.exe, ["status"], stdin=None)
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("Update available", r.out + r.err, r)


class ProgramNotDelayed(ProgramBase):
    def test_hanging_check_does_not_delay(self):
        self.serve({"stall": 120, **version("0.2.0")})
        for args in (["status"], ["login", "--api-key", "vrex_test_key"], ["status"], ["logout"]):
            with self.subTest(args=args):
                r = self.svc.run(self.exe, args, stdin=None)
                self.assertEqual(r.rc, 0, r)
                # Waiting for the check would take its full 3 seconds.
                self.assertLess(r.elapsed, 2.5, r)


class ProgramUpdate(ProgramBase):
    def test_update_replaces_the_program_and_next_start_cleans_up(self):
        release = self.new_release()
        self.serve(version("0.2.0"), {"body_file": release})
        r = self.svc.run(self.exe, ["update"], stdin="\n")
        self.assert_installed(r, release)
        r = self.svc.run(self.exe, ["status"], stdin=None)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(os.listdir(self.svc.bin), ["velmorix"])

    def test_refused_download_keeps_the_program(self):
        self.serve(version("0.2.0"), {"status": 403, "body": "denied"})
        r = self.svc.run(self.exe, ["update", "--yes"], stdin=None)
        self.assert_failed(r, "download failed with status 403 Forbidden")
        self.assert_unchanged(r)
        r = self.svc.run(self.exe, ["--version"], stdin=None)
        self.assertEqual(r.rc, 0, r)
        self.assertIn(CURRENT, r.out, r)



class Interrupted(ProgramBase):
    def test_signal_during_download_removes_the_partial_file(self):
        """Ctrl+C, SIGTERM or SIGHUP while "Downloading v..." takes the
        partial download with the process; the program stays as it was."""
        release = self.new_release()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                self.serve(version("0.2.0"), {"body_file": release, "stall_after": 65536, "stall_body": 60})
                p = subprocess.Popen([self.exe, "--server", "127.0.0.1:20001", "update", "--yes"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.svc.env())
                partial = None
                deadline = time.monotonic() + 30
                while partial is None and time.monotonic() < deadline and p.poll() is None:
                    for name in os.listdir(self.svc.bin):
                        path = os.path.join(self.svc.bin, name)
                        if name.startswith(".velmorix.download-") and os.path.getsize(path) >= 65536:
                            partial = path
                    time.sleep(0.05)
                self.assertIsNotNone(partial, "no partial download appeared")
                p.send_signal(sig)
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, -sig, err)
                self.assertEqual(sorted(os.listdir(self.svc.bin)), ["velmorix"], err)
                self.assertEqual(digest(self.exe), self.original)


if __name__ == "__main__":
    run_classes(sys.argv[1:], sys.modules[__name__])
