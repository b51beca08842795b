#!/usr/bin/env python3
"""End-to-end runs of the self-update against a local HTTPS release server.

Usage: e2e_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): UPDATE_DRIVER, UPDATE_FAKE_RELEASE, VELMORIX,
RELEASE_SERVER, RELEASE_ASSET, SERVICE_DOMAIN.

Every run works on a copy of the program in a temporary folder; the release
server trusts a CA made for the test, which the program trusts through
SSL_CERT_FILE. The service's web address comes from the --server value
(127.0.0.1:<port> gives https://127.0.0.1) with its port from
VELMORIX_WEB_API_PORT; the release storage folder from
VELMORIX_RELEASE_BASE_URL. The notice and the update through the full
program are program_test.py's, on this set-up.
"""
import hashlib
import json
import os
import re
import pty
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from release_service import ReleaseService  # noqa: E402
from vxtest import run_classes, with_changes  # noqa: E402

DRIVER = os.environ.get("UPDATE_DRIVER", "")
FAKE_RELEASE = os.environ.get("UPDATE_FAKE_RELEASE", "")
VELMORIX = os.environ.get("VELMORIX", "")
ASSET = os.environ.get("RELEASE_ASSET", "velmorix-linux-x86_64")
DOMAIN = os.environ.get("SERVICE_DOMAIN", "velmorix.example")

VERSION_PATH = "/api/v1/client/version"
ASSET_PATH = "/velmorix-releases/cli/latest/" + ASSET
CURRENT = "0.1.14"
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")


def version(v, status=200, **extra):
    a = {"status": status, "body": json.dumps({"version": v, "download_url": "https://example.invalid/x"})}
    a.update(extra)
    return a


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Result:
    def __init__(self, rc, out, err, elapsed):
        self.rc, self.out, self.err, self.elapsed = rc, out, err, elapsed

    def __repr__(self):
        return f"rc={self.rc} elapsed={self.elapsed:.2f}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Service(ReleaseService):
    """A release server with its own CA, and a folder for program copies."""

    def __init__(self, plain=False):
        super().__init__(tempfile.mkdtemp(prefix="vx-update-e2e-"), plain)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def release_file(self, name, data):
        p = os.path.join(self.dir, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def install(self, program, name="velmorix", mode=0o755):
        """A copy of `program` in the folder of program copies."""
        exe = os.path.join(self.bin, name)
        shutil.copyfile(program, exe)
        os.chmod(exe, mode)
        return exe

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        env.update({
            "SSL_CERT_FILE": os.path.join(self.certs, "ca.pem"),
            "VELMORIX_WEB_API_PORT": str(self.port),
            "VELMORIX_RELEASE_BASE_URL": f"https://127.0.0.1:{self.port}",
            "NO_COLOR": "1",
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
        })
        env.pop("CLICOLOR_FORCE", None)
        env.pop("VELMORIX_LOG", None)
        return with_changes(env, extra)

    def run(self, exe, args, stdin=b"", env=None, timeout=120):
        """Runs `exe`; `stdin` is bytes to feed, None for /dev/null, or an open file."""
        start = time.monotonic()
        if stdin is None:
            stdin_arg, data = subprocess.DEVNULL, None
        elif isinstance(stdin, (bytes, str)):
            stdin_arg, data = subprocess.PIPE, stdin.encode() if isinstance(stdin, str) else stdin
        else:
            stdin_arg, data = stdin, None
        p = subprocess.run([exe, "--server", "127.0.0.1:20001", *args], input=data, stdin=stdin_arg if data is None else None,
                           capture_output=True, env=env or self.env(), timeout=timeout)
        return Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"),
                      time.monotonic() - start)

    def run_with_terminal(self, exe, args, env=None, timeout=120):
        """Runs `exe` with standard output on a pseudo-terminal."""
        master, slave = pty.openpty()
        start = time.monotonic()
        p = subprocess.Popen([exe, "--server", "127.0.0.1:20001", *args], stdin=subprocess.DEVNULL, stdout=slave,
                             stderr=subprocess.PIPE, env=env or self.env())
        os.close(slave)
        out = b""
        while True:
            r, _, _ = select.select([master], [], [], timeout)
            if not r:
                p.kill()
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        err = p.stderr.read()
        p.wait(timeout=timeout)
        return Result(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
                      time.monotonic() - start)


class Base(unittest.TestCase):
    program = DRIVER

    def setUp(self):
        if not self.program or not os.path.exists(self.program):
            self.fail(f"program under test not built: {self.program!r}")
        self.svc = Service(plain=getattr(self, "plain", False))
        self.addCleanup(self.svc.close)
        self.exe = self.svc.install(self.program)
        self.original = digest(self.exe)

    def new_release(self, marker=b"release 0.2.0"):
        """A real executable that differs from the one installed: the
        program with bytes appended (an ELF file still runs with them)."""
        with open(self.program, "rb") as f:
            data = f.read() + b"\0" + marker
        return self.svc.release_file("release.bin", data)

    def serve(self, versions, asset=None):
        routes = {VERSION_PATH: versions}
        if asset is not None:
            routes[ASSET_PATH] = asset
        self.svc.routes(routes)

    def assert_unchanged(self, r):
        self.assertEqual(digest(self.exe), self.original, r)
        self.assertEqual(sorted(os.listdir(self.svc.bin)), ["velmorix"], r)

    def assert_check_failed(self, r, reason):
        """The check's failure: the two head lines, then on standard error the
        reason and the download page; exit code 0, nothing installed."""
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, f"  Current version: v{CURRENT}\n  Checking for updates...\n", r)
        self.assertRegex(r.err, r"^\n  Update check failed: %s\n  You can download manually at: https://%s/download\n$"
                         % (reason, re.escape(DOMAIN)))
        self.assert_unchanged(r)

    def assert_failed(self, r, message):
        self.assertEqual(r.rc, 0, r)
        self.assertIn(f"\n  Update failed: {message}\n", r.err, r)
        self.assertIn(f"  You can download manually at: https://{DOMAIN}/download\n", r.err, r)
        self.assertNotIn("Updated to", r.out, r)

    def assert_installed(self, r, release, v="0.2.0"):
        self.assertEqual(r.rc, 0, r)
        self.assertIn(f"  New version: v{v} available!\n", r.out, r)
        self.assertIn(f"Downloading v{v}...\n", r.out, r)
        self.assertIn(f"\n  Updated to v{v}! Please restart the application.\n", r.out, r)
        self.assertEqual(digest(self.exe), digest(release), r)
        self.assertEqual(digest(self.exe + ".old"), self.original, r)
        self.assertEqual(sorted(os.listdir(self.svc.bin)), ["velmorix", "velmorix.old"], r)


class Install(Base):
    def test_newer_release_replaces_the_program(self):
        release = self.new_release()
        self.serve(version("0.2.0"), {"body_file": release})
        os.chmod(self.exe, 0o751)
        r = self.svc.run(self.exe, ["update", "--yes"], stdin=None)
        self.assert_installed(r, release)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o751)
        # The background check, the command's check, the installation's
        # own fetch, then the release asset.
        seen = self.svc.paths_requested()
        self.assertEqual(seen[-1], ASSET_PATH)
        self.assertEqual(seen[:-1], [VERSION_PATH] * 3)
        # The new program runs; at its start it removes the previous one.
        r = self.svc.run(self.exe, ["cleanup"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(os.listdir(self.svc.bin), ["velmorix"])

    def test_a_different_program_is_installed_as_it_is(self):
        self.serve(version("1.0.0"), {"body_file": FAKE_RELEASE})
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_installed(r, FAKE_RELEASE, "1.0.0")
        p = subprocess.run([self.exe], capture_output=True, timeout=30)
        self.assertEqual(p.stdout, b"fake release 9.9.9\n")

    def test_status_of_the_metadata_is_not_looked_at(self):
        release = self.new_release()
        self.serve(version("0.2.0", status=404), {"body_file": release})
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_installed(r, release)

    def test_cleanup_at_start(self):
        for kind in ("file", "symlink"):
            with self.subTest(kind):
                old = self.exe + ".old"
                if kind == "file":
                    with open(old, "wb") as f:
                        f.write(b"previous")
                else:
                    os.symlink("/nonexistent/target", old)
                r = self.svc.run(self.exe, ["cleanup"], env=self.svc.env(VELMORIX_LOG="velmorix=debug"))
                self.assertEqual(r.rc, 0, r)
                self.assertFalse(os.path.lexists(old))
                self.assertIn(f"cleaned up old binary: {old}", r.out, r)
        r = self.svc.run(self.exe, ["cleanup"], env=self.svc.env(VELMORIX_LOG="velmorix=debug"))
        self.assertNotIn("old binary", r.out, r)
        self.assertEqual(r.err, "")

    def test_cleanup_removes_unfinished_downloads(self):
        """Downloads an earlier run left behind go at start; one that is
        still being written (touched recently) stays for its owner."""
        stale = os.path.join(self.svc.bin, ".velmorix.download-Ab12Cd")
        fresh = os.path.join(self.svc.bin, ".velmorix.download-Ef34Gh")
        other = os.path.join(self.svc.bin, ".other.download-Ij56Kl")
        for path in (stale, fresh, other):
            with open(path, "wb") as f:
                f.write(b"\x7fELF partial")
        hour_ago = time.time() - 3600
        for path in (stale, other):
            os.utime(path, (hour_ago, hour_ago))
        r = self.svc.run(self.exe, ["cleanup"], env=self.svc.env(VELMORIX_LOG="velmorix=debug"))
        self.assertEqual(r.rc, 0, r)
        self.assertFalse(os.path.exists(stale), r)
        self.assertTrue(os.path.exists(fresh), r)
        self.assertTrue(os.path.exists(other), r)
        self.assertIn(f"removed unfinished download: {stale}", r.out, r)


class Prompt(Base):
    def test_answers(self):
        release = self.new_release()
        cases = [
            ("y\n", True), ("\n", True), ("", True), ("  YES \n", True), ("Yes\u00a0\u3000\r\n", True),
            ("Y", True), ("n\n", False), ("no\n", False), ("yy\n", False), ("nope\n", False), ("y e s\n", False),
        ]
        for answer, installs in cases:
            with self.subTest(answer=answer):
                if os.path.exists(self.exe + ".old"):
                    os.remove(self.exe + ".old")
                shutil.copyfile(self.program, self.exe)
                self.serve(version("0.2.0"), {"body_file": release})
                r = self.svc.run(self.exe, ["update"], stdin=answer)
                self.assertEqual(r.rc, 0, r)
                self.assertIn("  New version: v0.2.0 available!\n  Install update? [Y/n] ", r.out, r)
                if installs:
                    self.assert_installed(r, release)
                else:
                    self.assertTrue(r.out.endswith("  Install update? [Y/n]   Update skipped.\n"), r)
                    self.assert_unchanged(r)

    def test_yes_flag_reads_nothing(self):
        release = self.new_release()
        self.serve(version("0.2.0"), {"body_file": release})
        # Standard input stays open and empty: a read would wait for ever.
        read_end, write_end = os.pipe()
        try:
            with os.fdopen(read_end, "rb") as stdin:
                r = self.svc.run(self.exe, ["update", "--yes"], stdin=stdin, timeout=60)
        finally:
            os.close(write_end)
        self.assertNotIn("Install update?", r.out, r)
        self.assert_installed(r, release)

    def test_failed_read_is_an_error(self):
        self.serve(version("0.2.0"), {"body_file": self.new_release()})
        # A folder as standard input: reading it fails.
        fd = os.open(self.svc.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            r = self.svc.run(self.exe, ["update"], stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("Error: Is a directory (os error 21)", r.err, r)
        self.assert_unchanged(r)


class Progress(Base):
    def test_progress_only_on_a_terminal(self):
        release = self.new_release()
        self.serve(version("0.2.0"), {"body_file": release})
        r = self.svc.run_with_terminal(self.exe, ["update", "--yes"])
        self.assertEqual(r.rc, 0, r)
        size = os.path.getsize(release)
        self.assertRegex(r.out, r"\r  [0-9.]+ (B|KiB|MiB) of [0-9.]+ (B|KiB|MiB) \(100%\)", r)
        self.assertIn("Updated to v0.2.0!", r.out, r)
        self.assertGreater(size, 0)

        os.remove(self.exe + ".old")
        shutil.copyfile(self.program, self.exe)
        # Without a known size: bytes only.
        self.serve(version("0.2.0"), {"body_file": release, "chunked": True})
        r = self.svc.run_with_terminal(self.exe, ["update", "--yes"])
        self.assertRegex(r.out, r"\r  [0-9.]+ (B|KiB|MiB)\x1b\[K", r)
        self.assertNotIn("%", r.out, r)
        # The last count shown is the whole file.
        out = r.out.replace("\r\n", "\n")
        last = out.split("Downloading v0.2.0...\n", 1)[1].split("\n", 1)[0].split("\r")[-1]
        if size < 1024:
            shown = f"{size} B"
        elif size < 1 << 20:
            shown = f"{size / 1024:.1f} KiB"
        else:
            shown = f"{size / (1 << 20):.1f} MiB"
        self.assertEqual(last, f"  {shown}\x1b[K", r)

        os.remove(self.exe + ".old")
        shutil.copyfile(self.program, self.exe)
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assertNotIn("\r", r.out, r)
        self.assertNotIn("\x1b", r.out, r)


class MetadataErrors(Base):
    def test_second_fetch_decides(self):
        release = self.new_release()
        cases = {
            "malformed": ({"body": "{\"version\": "}, "failed to parse version response"),
            "missing member": ({"body": "{\"version\": \"0.2.0\"}"}, "failed to parse version response"),
            "bad version": (version("0.2"), "failed to parse latest version"),
            "same version": (version(CURRENT), f"already up to date (v{CURRENT})"),
            "older version": (version("0.1.2"), f"already up to date (v{CURRENT})"),
            "over a MiB": ({"body": json.dumps({"version": "0.2.0", "download_url": "u", "pad": "x" * (1 << 20)})},
                           "failed to parse version response"),
        }
        for name, (second, message) in cases.items():
            with self.subTest(name):
                # The check sees a newer release; the installation's own fetch
                # gets `second`.
                self.serve([version("0.2.0"), second], {"body_file": release})
                r = self.svc.run(self.exe, ["update", "--yes", "--no-background-check"])
                self.assert_failed(r, message)
                self.assertNotIn(ASSET_PATH, self.svc.paths_requested())
                self.assert_unchanged(r)
                self.svc.routes({})


class DownloadErrors(Base):
    def test_refused_downloads(self):
        script = self.svc.release_file("script", b"#!/bin/sh\necho not a program\n")
        windows = self.svc.release_file("windows", b"MZ\x90\x00" + b"\0" * 100)
        # This very program with its ELF header saying another machine.
        with open(self.program, "rb") as f:
            program = bytearray(f.read())
        aarch64 = bytearray(program)
        aarch64[18:20] = (183).to_bytes(2, "little")  # EM_AARCH64
        bits32 = bytearray(program)
        bits32[4] = 1  # ELFCLASS32
        foreign = {"aarch64": self.svc.release_file("aarch64", bytes(aarch64)),
                   "32-bit": self.svc.release_file("32-bit", bytes(bits32))}
        cases = {
            "404": ({"status": 404, "body": "missing"}, "download failed with status 404 Not Found"),
            "403": ({"status": 403, "body": "<Error>AccessDenied</Error>"}, "download failed with status 403 Forbidden"),
            "odd status": ({"status": 599, "body": "?"}, "download failed with status 599 <unknown status code>"),
            "empty": ({"body": ""}, "the downloaded file is empty"),
            "script": ({"body_file": script}, "the downloaded file is not a Linux executable"),
            "windows program": ({"body_file": windows}, "the downloaded file is not a Linux executable"),
            "another processor": ({"body_file": foreign["aarch64"]},
                                  "the downloaded file is a Linux executable for another machine"),
            "32-bit": ({"body_file": foreign["32-bit"]},
                       "the downloaded file is a Linux executable for another machine"),
            "too large": ({"body": "", "length": 300 * 1024 * 1024},
                          "the download is larger than the limit of 256 MiB"),
        }
        for name, (asset, message) in cases.items():
            with self.subTest(name):
                self.serve(version("0.2.0"), asset)
                r = self.svc.run(self.exe, ["update", "--yes"])
                self.assert_failed(r, message)
                self.assertIn(ASSET_PATH, self.svc.paths_requested())
                self.assert_unchanged(r)

    def test_asset_address_is_fixed(self):
        # The metadata's download_url is not used.
        release = self.new_release()
        self.serve({"body": json.dumps({"version": "0.2.0", "download_url": f"https://127.0.0.1:{self.svc.port}/x"})},
                   {"body_file": release})
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_installed(r, release)
        self.assertNotIn("/x", self.svc.paths_requested())


class Redirects(Base):
    plain = True

    def test_redirects(self):
        release = self.new_release()
        self.svc.routes({
            VERSION_PATH: version("0.2.0"),
            ASSET_PATH: {"status": 302, "headers": {"Location": f"https://127.0.0.1:{self.svc.port}/mirror/a"}},
            "/mirror/a": {"status": 301, "headers": {"Location": "/mirror/b"}},
            "/mirror/b": {"body_file": release},
        })
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_installed(r, release)

    def test_redirect_to_plain_http_is_refused(self):
        release = self.new_release()
        self.svc.routes({
            VERSION_PATH: version("0.2.0"),
            ASSET_PATH: {"status": 302, "headers": {"Location": f"http://127.0.0.1:{self.svc.plain_port}/asset"}},
            "/asset": {"body_file": release},
        })
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_failed(r, "failed to download binary")
        self.assert_unchanged(r)
        self.assertEqual([x for x in self.svc.requests() if x["scheme"] == "http"], [])


class TimeLimits(Base):
    def test_check_gives_up_after_five_seconds(self):
        self.serve({"stall": 60, **version("0.2.0")})
        r = self.svc.run(self.exe, ["update", "--yes"])
        self.assert_check_failed(r, r"Timeout was reached.*")
        self.assertGreaterEqual(r.elapsed, 4.9, r)
        self.assertLess(r.elapsed, 60, r)

    def test_installation_metadata_gives_up_after_ten_seconds(self):
        self.serve([version("0.2.0"), {"stall": 60, **version("0.2.0")}], {"body_file": self.new_release()})
        r = self.svc.run(self.exe, ["update", "--yes", "--no-background-check"])
        self.assertEqual(r.rc, 0, r)
        self.assertIn("  Update failed: Timeout was reached", r.err, r)
        self.assertGreaterEqual(r.elapsed, 9.9, r)
        self.assertLess(r.elapsed, 60, r)
        self.assert_unchanged(r)


class Proxy(Base):
    def test_proxy_from_the_environment(self):
        release = self.new_release()
        port = self.svc.start_proxy()
        url = f"http://127.0.0.1:{port}"
        target = f"127.0.0.1:{self.svc.port}"
        cases = [
            ("HTTPS_PROXY", {"HTTPS_PROXY": url}, 3),
            ("https_proxy", {"https_proxy": url}, 3),
            ("ALL_PROXY", {"ALL_PROXY": url}, 3),
            ("NO_PROXY", {"HTTPS_PROXY": url, "NO_PROXY": "127.0.0.1"}, 0),
            ("no_proxy", {"https_proxy": url, "no_proxy": "localhost,127.0.0.0/8"}, 0),
        ]
        for name, extra, connects in cases:
            with self.subTest(name):
                if os.path.exists(self.exe + ".old"):
                    os.remove(self.exe + ".old")
                shutil.copyfile(self.program, self.exe)
                open(self.svc.proxy_log, "w").close()
                self.serve(version("0.2.0"), {"body_file": release})
                r = self.svc.run(self.exe, ["update", "--yes"], env=self.svc.env(**extra))
                self.assert_installed(r, release)
                # The background check may or may not have gone out too.
                seen = self.svc.proxy_connects()
                self.assertEqual(set(seen), {target} if connects else set(), r)
                self.assertGreaterEqual(len(seen), connects)

    def test_proxy_that_refuses(self):
        # A proxy that is not there: the check fails like any connection.
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        self.serve(version("0.2.0"), {"body_file": self.new_release()})
        r = self.svc.run(self.exe, ["update", "--yes"], env=self.svc.env(HTTPS_PROXY=f"http://127.0.0.1:{port}"))
        self.assert_check_failed(r, r"Couldn't connect to server.*")
        self.assertEqual(self.svc.requests(), [])


if __name__ == "__main__":
    run_classes(sys.argv[1:], sys.modules[__name__])
