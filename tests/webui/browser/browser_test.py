#!/usr/bin/env python3
"""The web UI page in headless Chromium, the login callback with curl, and
the page's static files, against the real program and the test gateway.

Usage: browser_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY, NODE_MODULES (where
`npm ci` put playwright-core).

Each test runs in a network namespace of its own with only loopback up, as
the local API's tests do (webui_test.py's set-up: own HOME, a recording
xdg-open stub, a STUN server name that cannot resolve). Chromium reaches the
program for real; the service's web site and any other origin are played by
request interception inside the browser, so nothing leaves the namespace.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from vxtest import WAIT, LocalService, run_in_private_netns  # noqa: E402
from webui_test import API_KEY, UI_PORT, WebUiTest  # noqa: E402

UI = "http://127.0.0.1:%d" % UI_PORT
SITE = "https://" + os.environ.get("VX_SERVICE_DOMAIN", "velmorix.example")
SITE_KEY = "vrex_from_the_site"
NODE_MODULES = os.environ.get("NODE_MODULES", os.path.join(HERE, "node_modules"))
BROWSER_NAV_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                      "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7")


def curl(*args):
    """curl's reply to the UI: (status, content type, body bytes)."""
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code} %{content_type}", *args],
                       capture_output=True, timeout=WAIT)
    if r.returncode != 0:
        raise AssertionError("curl %r: %s" % (args, r.stderr.decode()))
    body, _, tail = r.stdout.rpartition(b"\n")
    status, _, ctype = tail.decode().partition(" ")
    return int(status), ctype, body


def headers_of(path):
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-D", "-", "-o", "/dev/null", UI + path],
                       capture_output=True, timeout=WAIT)
    lines = r.stdout.decode("latin-1").split("\r\n")[1:]
    return {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines if ":" in l)}


class PageTest(WebUiTest):
    """The program in web UI mode on its gateway and one local service."""

    GATEWAY_ARGS = ()

    def setUp(self):
        super().setUp()
        self.gw = self.gateway(*self.GATEWAY_ARGS)
        self.service = LocalService(b"hello from the local service")
        self.addCleanup(self.service.stop)
        self.client = self.start(self.gw.listen)

    def credentials(self):
        path = os.path.join(self.config, "credentials.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)["api_key"]

    def step(self, name):
        """What a scenario asks of this side between its browser steps."""
        if name == "stop":
            self.client.interrupt()
            self.assertEqual(self.client.finish(), 0)
        elif name == "start":
            self.client = self.start(self.gw.listen)
        else:
            raise AssertionError("unknown step %r" % name)

    def browser(self, scenario):
        """Runs a scenario of webui_browser.js; a line "@@ NAME" from it runs
        step NAME here, and "done NAME" on its standard input lets it go on."""
        profile = os.path.join(self.tmp, "browser-profile")
        env = dict(self.env, UI_URL=UI, SITE=SITE, SITE_KEY=SITE_KEY, PROFILE=profile,
                   GW_ADMIN="%s:%d" % self.gw.admin_addr, LOCAL_PORT=str(self.service.port),
                   NODE_PATH=NODE_MODULES)
        proc = subprocess.Popen(["node", os.path.join(HERE, "webui_browser.js"), scenario], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        watchdog = threading.Timer(300, proc.kill)
        watchdog.start()
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if line.startswith("@@ "):
                    name = line[3:].strip()
                    self.step(name)
                    proc.stdin.write("done %s\n" % name)
                    proc.stdin.flush()
            rc = proc.wait()
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(rc, 0, "".join(out))
        self.assertIn("scenario %s: ok" % scenario, "".join(out))


class Browser(PageTest):
    STORE_KEY = False

    def test_start_up_polls_and_the_key_field(self):
        self.browser("startup_and_key_field")
        self.assertEqual(self.credentials(), "vrex_k+&=%")

    def test_login_through_the_site_tab(self):
        self.browser("login_tab")
        self.assertEqual(self.credentials(), SITE_KEY)


class BrowserLoggedIn(PageTest):
    def test_another_origin_cannot_log_in(self):
        self.browser("other_origin")
        self.assertEqual(self.credentials(), API_KEY)

    def test_connect_ports_hostile_values_and_table_buttons(self):
        self.browser("tunnels")

    def test_enter_in_the_add_form_names_and_focus_across_polls(self):
        self.browser("keyboard_add_form")


class BrowserNotReachable(PageTest):
    def test_a_reply_that_is_not_the_status_and_the_program_stopped_and_started_again(self):
        self.browser("not_reachable")


class BrowserDirectPath(PageTest):
    """The tunnel's mode as the gateway moves it (the test plays the gateway's side)."""

    GATEWAY_ARGS = ("--no-p2p-answer",)

    def test_pending_then_direct_with_the_public_ip_then_relay(self):
        self.browser("direct_path")


class BrowserConfigs(PageTest):
    """What needs the saved-configuration endpoints."""

    def setUp(self):
        super().setUp()
        if curl(UI + "/api/configs")[0] != 200:
            self.skipTest("this build has no saved-configuration endpoints")

    def test_add_and_save(self):
        self.browser("add_and_save")

    def test_saved_tunnels_grid(self):
        self.browser("grid")

    def test_cards_and_the_dialog_by_keyboard(self):
        self.browser("keyboard_grid")


class Callback(PageTest):
    """The callback as a script reaches it: a window first, then the key."""

    PAGE_MARK = b"<title>Login Successful</title>"

    def open_window(self):
        self.assertEqual(curl("-X", "POST", UI + "/api/auth/start"), (200, "application/json", b'{"success":true}'))

    def callback(self, query, *args):
        return curl(*args, UI + "/api/auth/callback" + query)

    def test_keys_are_read_as_form_values_and_stored(self):
        cases = [
            ("?key=vrex_", "vrex_"),
            ("?key=vrex_a+b", "vrex_a b"),
            ("?key=vrex_a%20b", "vrex_a b"),
            ("?key=vrex_a%2Bb", "vrex_a+b"),
            ("?key=vrex_%C3%A9t%C3%A9", "vrex_\u00e9t\u00e9"),
            ("?other=1&key=vrex_last", "vrex_last"),
        ]
        for query, key in cases:
            with self.subTest(query=query):
                self.open_window()
                self.assertEqual(self.callback(query), (200, "application/json", b'{"success":true}'))
                self.assertEqual(self.credentials(), key)
                # The stored key closed the window: the same call is now refused.
                self.assertEqual(self.callback("?key=vrex_again"),
                                 (200, "application/json", b'{"error":"No login in progress","success":false}'))
                self.assertEqual(self.credentials(), key)

    def test_wrong_prefix_missing_and_repeated_keys(self):
        invalid = (200, "application/json", b'{"error":"Invalid API key format","success":false}')
        for query in ("?key=VREX_abc", "?key=%20vrex_abc", "?key=vrex", "?key="):
            with self.subTest(query=query):
                self.assertEqual(self.callback(query), invalid)  # no window: the prefix test still comes first
                self.open_window()
                self.assertEqual(self.callback(query), invalid)
        self.assertEqual(self.callback(""), (400, "text/plain; charset=utf-8",
                                             b"Failed to deserialize query string: missing field `key`"))
        self.assertEqual(self.callback("?key=vrex_a&key=vrex_b"),
                         (400, "text/plain; charset=utf-8", b"Failed to deserialize query string: duplicate field `key`"))
        self.assertEqual(self.credentials(), API_KEY)

    def test_without_a_window_nothing_changes(self):
        self.assertEqual(self.callback("?key=vrex_intruder", "-H", "Accept: " + BROWSER_NAV_ACCEPT),
                         (200, "application/json", b'{"error":"No login in progress","success":false}'))
        self.assertEqual(self.credentials(), API_KEY)
        status = json.loads(curl(UI + "/api/status")[2])
        self.assertTrue(status["has_api_key"])

    def test_accept_chooses_the_page_or_json(self):
        cases = [
            (["-H", "Accept: " + BROWSER_NAV_ACCEPT], True),
            (["-H", "Accept: text/html, */*"], True),
            (["-H", "Accept: */*"], False),
            (["-H", "Accept:"], False),
            (["-H", "Accept: TEXT/HTML"], False),
            (["-H", "Accept: */*", "-H", "Accept: text/html"], False),
            (["-H", "Accept: text/html", "-H", "Accept: */*"], True),
        ]
        for args, page in cases:
            with self.subTest(args=args):
                self.open_window()
                status, ctype, body = self.callback("?key=vrex_accept", *args)
                self.assertEqual(status, 200)
                if page:
                    self.assertEqual(ctype, "text/html; charset=utf-8")
                    self.assertIn(self.PAGE_MARK, body)
                else:
                    self.assertEqual((ctype, body), ("application/json", b'{"success":true}'))

    def test_a_key_that_cannot_be_saved(self):
        os.remove(os.path.join(self.config, "credentials.json"))
        os.makedirs(os.path.join(self.config, "credentials.json"))
        self.open_window()
        status, ctype, body = self.callback("?key=vrex_new")
        self.assertEqual((status, ctype), (200, "application/json"))
        reply = json.loads(body)
        self.assertFalse(reply["success"])
        self.assertTrue(reply["error"].startswith("Failed to save key: "), reply)
        # The window stays open and the key in memory is the old one.
        status = json.loads(curl(UI + "/api/status")[2])
        self.assertTrue(status["has_api_key"])


class StaticFiles(PageTest):
    def test_root_and_index_html_are_the_same_page(self):
        root = curl(UI + "/")
        index = curl(UI + "/index.html")
        self.assertEqual(root[0:2], (200, "text/html; charset=utf-8"))
        self.assertEqual(index[0:2], (200, "text/html"))
        self.assertEqual(root[2], index[2])
        h_root, h_index = headers_of("/"), headers_of("/index.html")
        for name in ("content-security-policy", "x-content-type-options"):
            self.assertEqual(h_root.get(name), h_index.get(name), name)
        self.assertTrue(h_root["content-security-policy"].startswith("default-src 'none'; script-src 'sha256-"))
        self.assertEqual(h_root["x-content-type-options"], "nosniff")
        self.assertNotIn("referrer-policy", h_root)
        self.assertEqual(curl(UI + "/%69ndex.html"), (404, "text/plain; charset=utf-8", b"Not found"))


def main(module, script):
    """Runs the browser test classes of `module` (the file `script`), once
    node and playwright-core are there."""
    if sys.argv[1:] != ["--list-classes"] and (
            shutil.which("node") is None or not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core"))):
        print("node or playwright-core missing (run `npm ci` in %s)" % HERE, file=sys.stderr)
        sys.exit(1)
    run_in_private_netns(sys.argv[1:], module, script)


if __name__ == "__main__":
    main(sys.modules[__name__], os.path.abspath(__file__))
