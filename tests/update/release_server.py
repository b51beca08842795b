#!/usr/bin/env python3
"""Local release service for the self-update tests (loopback only).

  release_server.py certs DIR
      Writes a test CA (ca.pem) and a server certificate for 127.0.0.1 and
      localhost signed by it (server.pem, server.key) into DIR.

  release_server.py serve --dir DIR --routes FILE --log FILE [--plain]
      Serves HTTPS with DIR's certificate (and, with --plain, plain HTTP on a
      second port). FILE maps request paths to answers and is read again for
      every request, so a test may change it while the server runs (a
      changed file starts every sequence of answers afresh). Each
      request is appended to the log as one JSON line {"scheme", "path"}.

  release_server.py proxy --log FILE [--host ADDRESS]
      An HTTP CONNECT proxy that tunnels to loopback addresses only; each
      CONNECT is logged as {"connect": "host:port"}. It listens on ADDRESS
      (default 127.0.0.1).

On start the server prints one JSON line with its ports, e.g.
{"https": 41234, "http": 41235} or {"proxy": 41236}.

An answer is an object, or a list of objects used one after the other (the
last one repeats):
  status      HTTP status (default 200)
  body        text of the body
  body_file   path of a file whose bytes are the body
  headers     extra header fields, e.g. {"Location": "https://..."}
  length      the Content-Length to announce instead of the real one
  chunked     send the body with chunked transfer coding
  stall       seconds to wait before answering at all
  stall_after bytes of the body to send before waiting `stall_body` seconds
  stall_body  see stall_after
"""
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vxtest import TestCa  # noqa: E402

LOCK = threading.Lock()
COUNTS = {}
ROUTES_TEXT = None


def log_line(path, entry):
    with LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def make_certs(d):
    ca = TestCa(d, name="velmorix update test CA",
                extensions=("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"))
    ca.leaf("server", "127.0.0.1", ("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1",
                                    "basicConstraints=CA:FALSE", "extendedKeyUsage=serverAuth"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_file = None
    log_file = None
    scheme = "https"

    def log_message(self, fmt, *args):
        pass

    def answer_for(self, path):
        global ROUTES_TEXT
        try:
            with open(self.routes_file, encoding="utf-8") as f:
                text = f.read()
            routes = json.loads(text)
        except (OSError, ValueError):
            text, routes = "", {}
        with LOCK:
            if text != ROUTES_TEXT:
                # New answers start their sequences afresh.
                ROUTES_TEXT = text
                COUNTS.clear()
        answer = routes.get(path)
        if answer is None:
            return {"status": 404, "body": "no such file\n"}
        if isinstance(answer, list):
            with LOCK:
                n = COUNTS.get(path, 0)
                COUNTS[path] = n + 1
            answer = answer[min(n, len(answer) - 1)]
        return answer

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        # The absolute form a server must accept too (Wine's WinHTTP sends it
        # inside a proxy's tunnel).
        if "://" in path:
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        log_line(self.log_file, {"scheme": self.scheme, "path": path})
        a = self.answer_for(path)
        if a.get("stall"):
            time.sleep(float(a["stall"]))
        if "body_file" in a:
            with open(a["body_file"], "rb") as f:
                body = f.read()
        else:
            body = a.get("body", "").encode("utf-8")
        self.send_response(int(a.get("status", 200)))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        chunked = a.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(a.get("length", len(body))))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if "stall_after" in a:
                first = body[: int(a["stall_after"])]
                self.write_body(first, chunked)
                self.wfile.flush()
                time.sleep(float(a.get("stall_body", 600)))
                body = body[len(first):]
            self.write_body(body, chunked)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def write_body(self, data, chunked):
        step = 64 * 1024
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that go away mid-request are part of the tests.
        pass


def serve(args):
    d = args["--dir"]

    def handler(scheme):
        return type("H", (Handler,), {"routes_file": args["--routes"], "log_file": args["--log"], "scheme": scheme})

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    https = Server(("127.0.0.1", 0), handler("https"))
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    ports = {"https": https.server_address[1]}
    threads = [threading.Thread(target=https.serve_forever, daemon=True)]
    if "--plain" in args:
        plain = Server(("127.0.0.1", 0), handler("http"))
        ports["http"] = plain.server_address[1]
        threads.append(threading.Thread(target=plain.serve_forever, daemon=True))
    for t in threads:
        t.start()
    print(json.dumps(ports), flush=True)
    wait_for_parent()


def pipe(a, b):
    try:
        while True:
            r, _, _ = select.select([a, b], [], [], 600)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


class ProxyHandler(socketserver.StreamRequestHandler):
    log_file = None

    def handle(self):
        line = self.rfile.readline(8192).decode("latin-1").strip()
        while True:
            h = self.rfile.readline(8192)
            if h in (b"\r\n", b"\n", b""):
                break
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        log_line(self.log_file, {"connect": target})
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        if host not in ("127.0.0.1", "localhost", "::1"):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        pipe(self.connection, upstream)


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def proxy(args):
    srv = ProxyServer((args.get("--host", "127.0.0.1"), 0), type("P", (ProxyHandler,), {"log_file": args["--log"]}))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"proxy": srv.server_address[1]}), flush=True)
    wait_for_parent()


def wait_for_parent():
    # Ends when the test closes our standard input (or dies).
    try:
        sys.stdin.buffer.read()
    except OSError:
        pass
    os._exit(0)


def main():
    argv = sys.argv[1:]
    if not argv:
        sys.exit(__doc__)
    cmd, rest = argv[0], argv[1:]
    if cmd == "certs":
        make_certs(rest[0])
        return
    args = {}
    i = 0
    while i < len(rest):
        if rest[i] == "--plain":
            args["--plain"] = True
            i += 1
        else:
            args[rest[i]] = rest[i + 1]
            i += 2
    if cmd == "serve":
        serve(args)
    elif cmd == "proxy":
        proxy(args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
