#!/usr/bin/env python3
"""The version check of `update`: "Up to date!" only for an answer that names
a version not newer than this one; every other outcome says the check failed,
with its reason and the download page.

Usage: check_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment and set-up: e2e_test.py's (a copy of the program, a local HTTPS
release server trusted through SSL_CERT_FILE).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_test import ASSET_PATH, CURRENT, Base, version  # noqa: E402
from vxtest import run_classes  # noqa: E402


class UpToDate(Base):
    def test_no_newer_release(self):
        cases = {
            "same": version(CURRENT),
            "older patch": version("0.1.9"),
            "older": version("0.0.99"),
            "older, any status": version("0.1.0", status=503),
        }
        for name, answer in cases.items():
            with self.subTest(name):
                self.serve(answer, {"body_file": self.new_release()})
                r = self.svc.run(self.exe, ["update"], stdin="y\n")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, f"  Current version: v{CURRENT}\n  Checking for updates...\n"
                                        "  Up to date! You're running the latest version.\n", r)
                self.assertNotIn(ASSET_PATH, self.svc.paths_requested())
                self.assert_unchanged(r)



class CheckFailures(Base):
    """Only a version the program can compare reads as "Up to date!"; every
    other outcome of the check says it failed, and why."""

    def test_service_unreachable(self):
        # A port nobody listens on: the connection is refused.
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = self.svc.run(self.exe, ["update", "--yes"], env=self.svc.env(VELMORIX_WEB_API_PORT=str(port)))
        self.assert_check_failed(r, r"Couldn't connect to server.*")

    def test_answers_that_are_not_the_version_reply(self):
        cases = {
            "html": ({"body": "<html>maintenance</html>"}, "failed to parse version response"),
            "error status, html": ({"status": 502, "body": "<html>bad gateway</html>"},
                                   "failed to parse version response"),
            "empty": ({"body": ""}, "failed to parse version response"),
            "no version member": ({"body": '{"download_url":"https://example.invalid/x"}'},
                                  "failed to parse version response"),
            "not a version": (version("latest"), "failed to parse latest version"),
            "four numbers": (version("0.2.0.1"), "failed to parse latest version"),
        }
        for name, (answer, reason) in cases.items():
            with self.subTest(name):
                self.serve(answer, {"body_file": self.new_release()})
                r = self.svc.run(self.exe, ["update"], stdin="y\n")
                self.assert_check_failed(r, re.escape(reason))
                self.assertNotIn(ASSET_PATH, self.svc.paths_requested())


if __name__ == "__main__":
    run_classes(sys.argv[1:], sys.modules[__name__])
