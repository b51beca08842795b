#!/usr/bin/env python3
"""End-to-end runs of velmorix.exe under Wine, against the Linux test gateway,
local services, curl as the visitor and a local HTTPS release service.

Usage: wine_e2e_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX_EXE (the Windows program), TEST_GATEWAY
(the Linux velmorix-test-gateway), WINE, WINE_PREFIX_DIR (a Wine prefix of
the Wine suites' own, made on first use), RELEASE_SERVER (tests/update's release
service), RELEASE_ASSET (the Windows build's release asset name).

Every test runs in a network namespace of its own with only a loopback
interface, with its own wineserver in it (see wine_fixture.py). The Wine
suites' classes share the one prefix and take turns (a lock on it); each
test starts with no stored files and no proxy settings in it.
"""
import hashlib
import json
import os
import re
import shutil
import ssl
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vxtest  # noqa: E402
from release_service import ReleaseService  # noqa: E402
from vxtest import RULE, Gateway, ReservedPort  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from e2e_test import FileServer, curl, request_line  # noqa: E402
sys.path.insert(0, HERE)
from wine_fixture import EXE, INTERNET_SETTINGS, WAIT, WineTest, main, roaming, said, wine, wine_env  # noqa: E402

ASSET = os.environ.get("RELEASE_ASSET", "velmorix-windows-amd64.exe")
PROXY_HOST = "127.0.0.2"

CURRENT = "0.1.14"
VERSION_PATH = "/api/v1/client/version"
ASSET_PATH = "/velmorix-releases/cli/latest/" + ASSET
ROOT_STORE = r"HKEY_CURRENT_USER\Software\Microsoft\SystemCertificates\Root\Certificates"


def digest(data_or_path):
    if isinstance(data_or_path, bytes):
        return hashlib.sha256(data_or_path).hexdigest()
    with open(data_or_path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Account(WineTest):
    def test_login_status_logout_and_the_roaming_folder(self):
        r = self.run_exe("status")
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("Not authenticated\n  Run 'velmorix login' to authenticate\n", r.out, said(r))

        r = self.run_exe("login", "--api-key", "vrex_wine_key_123")
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("API key saved successfully!\n", r.out, said(r))
        stored = os.path.join(roaming(), "velmorix", "velmorix", "config", "credentials.json")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b'{\n  "api_key": "vrex_wine_key_123"\n}')
        self.assertEqual(os.listdir(os.path.dirname(stored)), ["credentials.json"])

        r = self.run_exe("--server", "127.0.0.1:20001", "status")
        self.assertEqual(r.returncode, 0, said(r))
        self.assertRegex(r.out, r"Authenticated\n  Key: vrex_win[^\n]*\.\.\.\n  Server: 127\.0\.0\.1:20001\n")
        self.assertNotIn("vrex_wine_key_123", r.out, said(r))

        r = self.run_exe("logout")
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("Logged out successfully\n", r.out, said(r))
        self.assertFalse(os.path.exists(stored))

        # A key without the prefix: the error at once, nothing stored.
        r = self.run_exe("login", "--api-key", "nope")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: API key must start with 'vrex_'", r.err, said(r))
        self.assertFalse(os.path.exists(stored))


class Tunnel(WineTest):
    def test_http_with_curl_download_and_ctrl_c(self):
        big = os.urandom(8 * 1024 * 1024)
        root = os.path.join(self.tmp, "www")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"hello from wine\n")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(big)
        site = FileServer(root)
        self.addCleanup(site.stop)
        gw = Gateway("--api-key", "vrex_wine_key")
        self.addCleanup(gw.stop)
        self.assertEqual(self.run_exe("login", "--api-key", "vrex_wine_key").returncode, 0)

        c = self.start_exe("--server", gw.listen, "http", str(site.port))
        c.out.wait_for(r"^" + RULE + r"\r?$")
        t = gw.wait_event("tunnel_created")
        out = c.out.text().replace("\r\n", "\n")
        self.assertIn("  Forwarding: " + t["url"] + "\n", out)
        self.assertIn("  Local:     http://localhost:%d\n" % site.port, out)
        self.assertNotIn("\x1b", out)

        r = curl("http://%s/index.html" % t["public"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"hello from wine\n")
        c.out.wait_for(request_line(t["subdomain"], "GET", "/index.html", 200)[:-1] + r"\r?$")

        target = os.path.join(self.tmp, "download.bin")
        r = curl("-o", target, "http://%s/big.bin" % t["public"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(target), len(big))
        self.assertEqual(digest(target), digest(big))
        c.out.wait_for(request_line(t["subdomain"], "GET", "/big.bin", 200)[:-1] + r"\r?$")

        # Ctrl+C: Wine turns SIGINT into the console's Ctrl+C event.
        c.proc.send_signal(2)
        self.assertEqual(c.finish(), 0, c.err.text())
        self.assertIn("\n  Shutting down gracefully...\n", c.err.text().replace("\r\n", "\n"))
        self.assertNotIn("Press Enter", c.out.text())
        gw.wait_event("client_disconnected")
        for ev in re.findall(r'^\{"event":"goaway_received".*\}$', gw.events.text(), re.M):
            self.assertEqual(json.loads(ev)["reason"], "client disconnect")


class WebUi(WineTest):
    def test_browser_through_the_shell_and_ctrl_c(self):
        opened = self.stub_browser()
        self.env["VELMORIX_STUN_SERVERS"] = "stun.invalid:19302"
        gw = Gateway()
        self.addCleanup(gw.stop)
        ui = ReservedPort()
        port = ui.port
        ui.close()
        c = self.start_exe("--server", gw.listen, "--ui-port", str(port))
        c.out.wait_for(r"UI server listening on http://127\.0\.0\.1:%d\r?$" % port)
        self.assertIn("  Web UI: http://127.0.0.1:%d\n  Opening browser...\n" % port,
                      c.out.text().replace("\r\n", "\n"))
        vxtest.wait_until(lambda: os.path.exists(opened), "the browser launch")
        with open(opened) as f:
            # Wine's launcher writes the address in its canonical form.
            self.assertEqual(f.read(), "http://127.0.0.1:%d/\n" % port)
        r = curl("http://127.0.0.1:%d/api/status" % port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'"connected":false', r.stdout)

        # A tunnel through the manager, and EnableP2p: NAT traversal fails at
        # once in this namespace, the request goes out for port 443 and the
        # test gateway finds the program unreachable.
        api = "http://127.0.0.1:%d/api" % port
        r = curl("-X", "POST", api + "/auth/start")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = curl(api + "/auth/callback?key=vrex_wine_key")
        self.assertEqual((r.returncode, r.stdout), (0, b'{"success":true}'), r.stderr)
        r = curl("-X", "POST", api + "/connect")
        self.assertEqual((r.returncode, r.stdout), (0, b'{"success":true}'), r.stderr)
        r = curl("-X", "POST", "-H", "Content-Type: application/json", "--data",
                 '{"protocol":"http","local_port":3000}', api + "/tunnels")
        self.assertEqual(r.returncode, 0, r.stderr)
        tunnel = json.loads(r.stdout)["tunnel"]
        r = curl("-X", "POST", api + "/tunnels/%s/p2p" % tunnel["tunnel_id"])
        self.assertEqual((r.returncode, r.stdout), (0, b'{"success":true}'), r.stderr)
        vxtest.wait_until(lambda: gw.received("p2p_request"), "the P2pRequest")
        self.assertEqual({(m["tunnel_id"], m["listen_port"]) for m in gw.received("p2p_request")},
                         {(tunnel["tunnel_id"], 443)})
        self.assertTrue(gw.received("tunnel_request"))

        c.proc.send_signal(2)
        self.assertEqual(c.finish(), 0, c.err.text())
        self.assertIn("\n  Shutting down gracefully...\n", c.err.text().replace("\r\n", "\n"))


def import_root(test, ca_pem):
    """Puts the test CA into the user's root certificate store of the prefix
    (the registry form of the store); removed again after the test."""
    with open(ca_pem) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumb = hashlib.sha1(der).hexdigest().upper()
    blob = struct.pack("<III", 32, 1, len(der)) + der  # the certificate property, serialised
    reg = os.path.join(test.tmp, "ca.reg")
    text = ("Windows Registry Editor Version 5.00\r\n\r\n[%s\\%s]\r\n\"Blob\"=hex:%s\r\n"
            % (ROOT_STORE, thumb, ",".join("%02x" % b for b in blob)))
    with open(reg, "w", encoding="utf-16") as f:
        f.write(text)
    wine("regedit", "/S", reg, env=test.env)
    test.addCleanup(wine, "reg", "delete", ROOT_STORE.replace("HKEY_CURRENT_USER", "HKCU") + "\\" + thumb, "/f",
                    env=test.env, check=False)


def version(v, **extra):
    return dict({"body": json.dumps({"version": v, "download_url": "https://example.invalid/x"})}, **extra)


class UpdateBase(WineTest):
    def setUp(self):
        super().setUp()
        self.svc = ReleaseService(os.path.join(self.tmp, "release"), plain=True)
        self.addCleanup(self.svc.close)
        import_root(self, os.path.join(self.svc.certs, "ca.pem"))
        self.env = wine_env(VELMORIX_WEB_API_PORT=str(self.svc.port),
                            VELMORIX_RELEASE_BASE_URL="https://127.0.0.1:%d" % self.svc.port)
        self.original = digest(self.exe)
        # A real Windows program that differs from the installed one: the
        # program with bytes appended.
        with open(EXE, "rb") as f:
            self.release = f.read() + b"\0release 0.2.0"
        self.release_file = os.path.join(self.tmp, "release.exe")
        with open(self.release_file, "wb") as f:
            f.write(self.release)

    def update(self, env=None, timeout=WAIT):
        return self.run_exe("--server", "127.0.0.1:20001", "update", "--yes", env=env, timeout=timeout)

    def folder(self):
        return sorted(os.listdir(os.path.dirname(self.exe)))

    def assert_installed(self, r):
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("  New version: v0.2.0 available!\n", r.out, said(r))
        self.assertIn("\n  Updated to v0.2.0! Please restart the application.\n", r.out, said(r))
        self.assertEqual(digest(self.exe), digest(self.release))
        self.assertEqual(digest(os.path.join(os.path.dirname(self.exe), "old.exe")), self.original)

    def assert_failed(self, r, message):
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("\n  Update failed: %s\n" % message, r.err, said(r))
        self.assertEqual(digest(self.exe), self.original)
        self.assertEqual(self.folder(), ["velmorix.exe"])

    def restore(self):
        for name in self.folder():
            os.remove(os.path.join(os.path.dirname(self.exe), name))
        shutil.copyfile(EXE, self.exe)


class Update(UpdateBase):
    def test_download_replaces_the_program_byte_for_byte(self):
        self.svc.routes({VERSION_PATH: version("0.2.0"), ASSET_PATH: {"body_file": self.release_file}})
        r = self.update()
        self.assert_installed(r)
        # The program asked for the release once; a version check may come
        # before or after it (the background check runs beside the command).
        self.assertEqual(self.svc.paths_requested().count(ASSET_PATH), 1)
        # The new program runs, and at its start removes the previous one.
        r = self.run_exe("status")
        self.assertEqual(r.returncode, 0, said(r))
        self.assertEqual(self.folder(), ["velmorix.exe"])

    def test_redirects_to_https_only(self):
        https = "https://127.0.0.1:%d" % self.svc.port
        self.svc.routes({
            VERSION_PATH: version("0.2.0"),
            ASSET_PATH: {"status": 302, "headers": {"Location": https + "/mirror/a"}},
            "/mirror/a": {"status": 301, "headers": {"Location": "/mirror/b"}},
            "/mirror/b": {"status": 307, "headers": {"Location": "c"}},
            "/mirror/c": {"body_file": self.release_file},
        })
        self.assert_installed(self.update())
        self.restore()
        self.svc.routes({
            VERSION_PATH: version("0.2.0"),
            ASSET_PATH: {"status": 302, "headers": {"Location": "http://127.0.0.1:%d/asset" % self.svc.plain_port}},
            "/asset": {"body_file": self.release_file},
        })
        self.assert_failed(self.update(), "failed to download binary")
        self.assertNotIn("/asset", self.svc.paths_requested())

    def test_refusals(self):
        cases = {
            "403": ({"status": 403, "body": "denied"}, "download failed with status 403 Forbidden"),
            "empty": ({"body": ""}, "the downloaded file is empty"),
            "not a program": ({"body": "#!/bin/sh\n"}, "the downloaded file is not a Windows executable"),
            "too large": ({"body": "", "length": 300 * 1024 * 1024},
                          "the download is larger than the limit of 256 MiB"),
        }
        for name, (asset, message) in cases.items():
            with self.subTest(name):
                self.svc.routes({VERSION_PATH: version("0.2.0"), ASSET_PATH: asset})
                self.assert_failed(self.update(), message)

    def test_no_newer_release_and_time_limit(self):
        self.svc.routes({VERSION_PATH: version(CURRENT)})
        r = self.update()
        self.assertEqual(r.returncode, 0, said(r))
        self.assertIn("  Up to date! You're running the latest version.\n", r.out, said(r))
        # A service that never answers: the check gives up after 5 seconds
        # and says so.
        self.svc.routes({VERSION_PATH: version("0.2.0", stall=60)})
        r = self.update()
        self.assertEqual(r.returncode, 0, said(r))
        self.assertNotIn("Up to date!", r.out, said(r))
        self.assertIn("\n  Update check failed: ", r.err, said(r))
        self.assertIn("\n  You can download manually at: ", r.err, said(r))
        self.assertGreaterEqual(r.elapsed, 4.9)
        self.assertLess(r.elapsed, 40)
        self.assertEqual(self.folder(), ["velmorix.exe"])


class Proxy(UpdateBase):
    def test_proxy_from_the_registry_and_the_environment(self):
        # On 127.0.0.2: Wine's WinHTTP sends no CONNECT when the proxy's host
        # name is the server's (it compares names, not ports).
        port = self.svc.start_proxy(PROXY_HOST)
        target = "127.0.0.1:%d" % self.svc.port
        registry = [
            ("ProxyServer", {"ProxyEnable": 1, "ProxyServer": PROXY_HOST + ":%d" % port}, {}, True),
            ("per scheme", {"ProxyEnable": 1, "ProxyServer": "http=127.0.0.1:9;https=" + PROXY_HOST + ":%d" % port}, {}, True),
            ("ProxyOverride", {"ProxyEnable": 1, "ProxyServer": PROXY_HOST + ":%d" % port,
                               "ProxyOverride": "*.example;127.0.0.*"}, {}, False),
            ("switched off", {"ProxyEnable": 0, "ProxyServer": PROXY_HOST + ":%d" % port}, {}, False),
            ("environment", {}, {"HTTPS_PROXY": "http://%s:%d" % (PROXY_HOST, port)}, True),
            ("NO_PROXY", {}, {"HTTPS_PROXY": "http://%s:%d" % (PROXY_HOST, port), "NO_PROXY": "127.0.0.1"}, False),
        ]
        for name, values, extra_env, through_proxy in registry:
            with self.subTest(name):
                self.restore()
                for key in ("ProxyEnable", "ProxyServer", "ProxyOverride"):
                    wine("reg", "delete", INTERNET_SETTINGS, "/v", key, "/f", env=self.env, check=False)
                for key, value in values.items():
                    self.reg_set(key, "REG_DWORD" if isinstance(value, int) else "REG_SZ", value)
                open(self.svc.proxy_log, "w").close()
                self.svc.routes({VERSION_PATH: version("0.2.0"), ASSET_PATH: {"body_file": self.release_file}})
                env = dict(self.env, **extra_env)
                r = self.update(env=env)
                self.assert_installed(r)
                seen = self.svc.proxy_connects()
                if through_proxy:
                    # The background check may or may not have gone out too.
                    self.assertEqual(set(seen), {target}, said(r))
                    self.assertGreaterEqual(len(seen), 3)
                else:
                    self.assertEqual(seen, [], said(r))

    def test_proxy_that_is_not_there(self):
        unused = ReservedPort()
        self.addCleanup(unused.close)
        self.reg_set("ProxyEnable", "REG_DWORD", 1)
        # Nothing listens on that address (see start_proxy for why not 127.0.0.1).
        self.reg_set("ProxyServer", "REG_SZ", PROXY_HOST + ":%d" % unused.port)
        self.svc.routes({VERSION_PATH: version("0.2.0"), ASSET_PATH: {"body_file": self.release_file}})
        r = self.update()
        self.assertNotIn("Up to date!", r.out, said(r))
        self.assertIn("\n  Update check failed: ", r.err, said(r))
        self.assertEqual(self.svc.paths_requested(), [])


if __name__ == "__main__":
    main(sys.modules[__name__], os.path.abspath(__file__))
