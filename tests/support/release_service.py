"""The release server of tests/update (release_server.py) run for a test: its
own CA, the answers it gives (routes), what it was asked (the request log)
and, on demand, its CONNECT proxy. The update suite and the Windows suite
both start it through this class."""

import json
import os
import subprocess
import sys

SERVER_SCRIPT = os.environ.get("RELEASE_SERVER", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                              "update", "release_server.py"))


class ReleaseService:
    def __init__(self, folder, plain=False):
        """Certificates, routes and logs in `folder` (made here); `plain`
        also serves plain HTTP."""
        self.dir = folder
        os.makedirs(self.dir, exist_ok=True)
        self.certs = os.path.join(self.dir, "certs")
        subprocess.run([sys.executable, SERVER_SCRIPT, "certs", self.certs], check=True)
        self.routes_file = os.path.join(self.dir, "routes.json")
        self.log_file = os.path.join(self.dir, "requests.log")
        self.routes({})
        args = [sys.executable, SERVER_SCRIPT, "serve", "--dir", self.certs, "--routes", self.routes_file,
                "--log", self.log_file]
        if plain:
            args.append("--plain")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = json.loads(self.proc.stdout.readline())
        self.port = ports["https"]
        self.plain_port = ports.get("http")
        self.proxy_proc = None

    def close(self):
        for p in (self.proc, self.proxy_proc):
            if p:
                p.stdin.close()
                p.wait(timeout=30)

    def start_proxy(self, host=None):
        """The proxy's address ("host:port"); it listens on `host` when given."""
        self.proxy_log = os.path.join(self.dir, "proxy.log")
        open(self.proxy_log, "w").close()
        args = [sys.executable, SERVER_SCRIPT, "proxy", "--log", self.proxy_log]
        if host:
            args += ["--host", host]
        self.proxy_proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return json.loads(self.proxy_proc.stdout.readline())["proxy"]

    def proxy_connects(self):
        with open(self.proxy_log) as f:
            return [json.loads(l)["connect"] for l in f if l.strip()]

    def routes(self, mapping):
        tmp = self.routes_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(mapping, f)
        os.replace(tmp, self.routes_file)

    def requests(self):
        try:
            with open(self.log_file) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def paths_requested(self):
        return [r["path"] for r in self.requests()]
