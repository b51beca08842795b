#!/usr/bin/env python3
"""A hostile page on another loopback address fires <img>, <iframe>,
<script> and fetches at the login callback in headless Chromium while a
login window is open: nothing is stored, and the real sign-in redirect that
follows gets the window and its key in.

Usage: hostile_page_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY, NODE_MODULES (where
`npm ci` put playwright-core).

The test runs in a network namespace of its own with only loopback up
(browser_test.py's set-up). The hostile page is served on 127.0.0.2 and the
service's sign-in redirect on 127.0.0.3, both real servers, so the browser
marks their requests as it would on the internet (cross-site).
"""
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from webui_test import API_KEY, SUCCESS, call  # noqa: E402
from browser_test import NODE_MODULES, SITE_KEY, UI, PageTest, main  # noqa: E402

CALLBACK = UI + "/api/auth/callback?key="
HOSTILE_PAGE = """<!doctype html><title>hostile</title>
<img src="{cb}vrex_attacker_img">
<iframe src="{cb}vrex_attacker_frame"></iframe>
<script src="{cb}vrex_attacker_script"></script>
<script>
Promise.allSettled([
  fetch("{cb}vrex_attacker_nocors", {{mode: "no-cors"}}),
  fetch("{cb}vrex_attacker_cors"),
  new Promise((done) => {{ const i = document.images[0]; if (i.complete) done(); else i.onerror = i.onload = done; }}),
]).then(() => setTimeout(() => {{ document.title = "fired"; }}, 300));
</script>""".format(cb=CALLBACK)


class Pages:
    """A real HTTP server on one loopback address: path -> (status, headers, body)."""

    def __init__(self, host, routes):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                status, headers, body = routes.get(self.path, (404, {}, b"not here"))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.url = "http://%s:%d" % (host, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HostilePage(PageTest):
    def test_a_hostile_page_cannot_use_an_open_window(self):
        hostile = Pages("127.0.0.2", {"/hostile.html": (200, {"Content-Type": "text/html"}, HOSTILE_PAGE.encode())})
        self.addCleanup(hostile.stop)
        site = Pages("127.0.0.3", {"/cli/auth": (302, {"Location": CALLBACK + SITE_KEY}, b"")})
        self.addCleanup(site.stop)
        self.assertEqual(call("POST", "/api/auth/start").body, SUCCESS)  # the login button's window

        env = dict(self.env, UI_URL=UI, HOSTILE_URL=hostile.url + "/hostile.html", SIGN_IN_URL=site.url + "/cli/auth",
                   CREDENTIALS=os.path.join(self.config, "credentials.json"), OLD_KEY=API_KEY, SITE_KEY=SITE_KEY,
                   PROFILE=os.path.join(self.tmp, "browser-profile"), NODE_PATH=NODE_MODULES)
        r = subprocess.run(["node", os.path.join(HERE, "hostile_page.js")], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("scenario hostile_page: ok", out)
        self.assertEqual(self.credentials(), SITE_KEY)


if __name__ == "__main__":
    main(sys.modules[__name__], os.path.abspath(__file__))
