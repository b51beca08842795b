"""What the direct-path suites share (this folder's, and the Windows
program's under Wine in tests/windows): a test CA that signs the program's
certificate requests with `openssl x509 -req`, the gateway's side of the
direct-path exchange played through the test gateway's admin port, the
visitors (curl --resolve, Python's TLS client, the Go HTTP/3 client), a STUN
server, the data-folder snapshot, and a home router made of network
namespaces for the router cases.

DirectPathTest builds on the web UI suite's fixture (tests/webui/webui_test.py):
each test runs in a network namespace of its own with only loopback up, so
the HTTPS server takes port 443 and the UI port 14444, NAT traversal fails
at once (no route, a STUN server name that cannot resolve) and nothing
leaves the machine.
"""
import base64
import ctypes
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "webui"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from vxtest import WAIT, Gateway, LocalService, TestCa, openssl, wait_until  # noqa: E402
from webui_test import SUCCESS, WebUiTest, call, post_json  # noqa: E402

# The base domain of direct-path host names: the program's built-in gateway host.
P2P_DOMAIN = os.environ.get("P2P_DOMAIN", "gateway.velmorix.example")
DAY = 86400


def host_of(sub):
    return sub + "." + P2P_DOMAIN


def csr_pem_of(csr_b64):
    """The program's request (standard Base64 of DER) as PEM; the request's
    signature is checked on the way."""
    der = base64.b64decode(csr_b64, validate=True)
    return openssl("req", "-inform", "DER", "-verify", "-outform", "PEM", data=der)


def csr_text(csr_pem):
    return openssl("req", "-noout", "-text", data=csr_pem).decode()


def public_key_of(pem, kind):
    """The public key (PEM) of a private key ("key"), a request ("req") or a certificate ("x509")."""
    if kind == "key":
        return openssl("pkey", "-pubout", data=pem.encode() if isinstance(pem, str) else pem)
    if kind == "req":
        return openssl("req", "-noout", "-pubkey", data=pem)
    return openssl("x509", "-noout", "-pubkey", data=pem.encode() if isinstance(pem, str) else pem)


H3CLIENT = os.environ.get("H3CLIENT", "")
# The manager's lines, and the protocol layer's errors (a control message it
# cannot read).
LOG_FILTER = "velmorix=info,orvelline_protocol=error"


def start_stund(test):
    """A STUN server on two loopback addresses (stund), stopped after the
    test; returns the VELMORIX_STUN_SERVERS value that names it. It sees the
    program's own address and port: an endpoint-independent mapping."""
    stund = subprocess.Popen(["stund", "-h", "127.0.0.1", "-a", "127.0.0.2"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(stund.wait)
    test.addCleanup(stund.kill)
    wait_until(lambda: b"127.0.0.2:3478" in subprocess.run(["ss", "-Hlun"], capture_output=True).stdout,
               "stund to listen")
    return "127.0.0.1:3478,127.0.0.2:3478"


class DirectPathSide:
    """The test's side of the direct path, whatever runs the program: the
    gateway's messages through its admin port, the program's log, the local
    API's tunnel records and the visitors. A test class mixes it in before
    its unittest base and provides `start(server)` (the program in web UI
    mode on the default UI port, ready) and `assertReply`; its setUp calls
    set_up_direct_path."""

    def set_up_direct_path(self, gateway, ca_folder, certs):
        """The test CA in `ca_folder`, the gateway, the local service "app";
        `certs` is the program's certificate cache folder."""
        self.ca = TestCa(ca_folder, name="velmorix direct-path test CA", days=400)
        self.certs = certs
        self.gw = gateway
        self.svc = self.service("app")

    def tearDown(self):
        # Whatever the gateway sent, the program is still running.
        if hasattr(self, "prog"):
            self.assertIsNone(self.prog.proc.poll(), "the program ended:\n" + self.prog.err.text()[-4000:])
        super().tearDown()

    def service(self, name, body=None):
        s = LocalService(body if body is not None else ("hello from " + name).encode())
        self.addCleanup(s.stop)
        return s

    # ---- the program --------------------------------------------------------

    def run_program(self):
        """The program, connected to the gateway."""
        self.prog = self.start(self.gw.listen)
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        return self.prog

    def restart(self):
        """Ends the program with Ctrl+C and runs it again on the same folders."""
        self.prog.interrupt()
        self.assertEqual(self.prog.finish(), 0)
        return self.run_program()

    def output(self):
        """The program's standard output so far, with Windows line ends as \\n."""
        return self.prog.out.text().replace("\r\n", "\n")

    def log_count(self, pattern):
        return len(re.findall(pattern, self.output(), re.M))

    def wait_log(self, pattern, count=1):
        """Waits until `pattern` (a regex on the program's standard output)
        matched `count` times; returns the last match."""
        wait_until(lambda: self.log_count(pattern) >= count,
                   "%r %d times in:\n%s" % (pattern, count, self.output()[-4000:]))
        return list(re.finditer(pattern, self.output(), re.M))[-1]

    def add_tunnel(self, sub, service=None, relay=True):
        """A tunnel for `sub` to the local service; returns its id once the
        automatic attempt has ended: given up (NAT traversal fails in the
        namespace) when `relay`, else with its p2p_request sent."""
        port = (service or self.svc).port
        failed = r"auto-P2P: NAT traversal failed \(.*\), staying on relay sub="
        done, requests = self.log_count(failed), len(self.sent("p2p_request"))
        r = post_json("/api/tunnels", {"protocol": "http", "local_port": port, "subdomain": sub})
        body = json.loads(r.body)
        self.assertTrue(body["success"], r)
        if relay:
            self.wait_log(failed, done + 1)
        else:
            self.wait_sent("p2p_request", requests + 1)
        return body["tunnel"]["tunnel_id"]

    def tunnels(self):
        """The status reply's tunnel records by id."""
        r = call("GET", "/api/status")
        self.assertEqual(r.status, 200, r)
        return {t["tunnel_id"]: t for t in json.loads(r.body)["tunnels"]}

    def p2p_of(self, tid):
        """(p2p_status, p2p_port, p2p_ip) of a tunnel's record; absent fields are None."""
        t = self.tunnels()[tid]
        return t["p2p_status"], t.get("p2p_port"), t.get("p2p_ip")

    def enable_p2p(self, tid):
        """Asks for the direct path through the local API; returns the p2p_request sent."""
        before = len(self.sent("p2p_request"))
        self.assertReply(call("POST", "/api/tunnels/%s/p2p" % tid), SUCCESS)
        return self.wait_sent("p2p_request", before + 1)[-1]

    # ---- the gateway's side -------------------------------------------------

    def sent(self, kind):
        """The control messages of this type the program sent, oldest first."""
        return self.gw.received(kind, 10000)

    def wait_sent(self, kind, count=1):
        return wait_until(lambda: (lambda s: s if len(s) >= count else None)(self.sent(kind)),
                          "%d %s messages from the program" % (count, kind))

    def control(self, kind, **fields):
        """Sends a control message of this type with these fields, as written."""
        self.gw.ok("control " + json.dumps(dict(type=kind, **fields), separators=(",", ":")))

    def control_text(self, text):
        self.gw.ok("control " + text)

    def reachable(self, tid, ip="127.0.0.1"):
        self.control("p2p_status", tunnel_id=tid, detected_ip=ip, reachable=True)

    def settle(self):
        """Returns once the manager has handled every control message sent
        before: they are handled in order, and a P2pActivated for an unknown
        tunnel is only logged."""
        self.marks = getattr(self, "marks", 0) + 1
        mark = "settle-%d" % self.marks
        self.control("p2p_activated", tunnel_id=mark, public_ip="192.0.2.1", dns_ttl=0)
        self.wait_log(r"P2P activated! Traffic now direct\. tunnel_id=%s " % mark)

    def request_certificate(self, tid, ip="127.0.0.1"):
        """Reports the tunnel reachable; returns the program's request (PEM)."""
        before = len(self.sent("p2p_cert_request"))
        self.reachable(tid, ip)
        m = self.wait_sent("p2p_cert_request", before + 1)[-1]
        self.assertEqual(m["tunnel_id"], tid)
        return csr_pem_of(m["csr_b64"])

    def answer_certificate(self, tid, csr_pem, days=90, expires=True, key_pem=None):
        """Signs the request and sends the chain (with its expiry unless not
        `expires`, with a key of the gateway's when given); returns the chain
        and the expiry sent."""
        chain = self.ca.sign(csr_pem, days)
        fields = {"tunnel_id": tid, "success": True, "cert_chain_pem": chain}
        if key_pem is not None:
            fields["private_key_pem"] = key_pem
        expires_at = int(time.time()) + days * DAY if expires else None
        if expires:
            fields["expires_at"] = expires_at
        self.control("p2p_cert_response", **fields)
        return chain, expires_at

    def go_direct(self, tid, expires=True):
        """EnableP2p, reachable, the program's request signed: returns the p2p_ready."""
        self.enable_p2p(tid)
        ready = len(self.sent("p2p_ready"))
        self.answer_certificate(tid, self.request_certificate(tid), expires=expires)
        return self.wait_sent("p2p_ready", ready + 1)[-1]

    # ---- visitors -----------------------------------------------------------

    def direct_get(self, sub, path="/"):
        """curl to https://<sub>.<domain> on this machine's port 443, checked against the test CA."""
        host = host_of(sub)
        return subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "30", "--resolve",
                               host + ":443:127.0.0.1", "--cacert", self.ca.cert, "https://" + host + path],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)

    def assertServedDirectly(self, sub, service=None):
        r = self.direct_get(sub)
        self.assertEqual((r.returncode, r.stdout), (0, (service or self.svc).body), r.stderr.decode())

    def handshake(self, sub):
        """A TLS handshake for the tunnel's name on port 443: "ok" with the
        leaf's public key, "refused" (nothing listens) or the TLS error."""
        ctx = ssl.create_default_context(cafile=self.ca.cert)
        try:
            raw = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
        except ConnectionRefusedError:
            return "refused"
        try:
            with ctx.wrap_socket(raw, server_hostname=host_of(sub)) as tls:
                der = tls.getpeercert(binary_form=True)
                return "ok", public_key_of(ssl.DER_cert_to_PEM_cert(der), "x509")
        except ssl.SSLError as e:
            return e.reason or str(e)
        finally:
            raw.close()

    def assertNotServed(self, sub):
        self.assertEqual(self.handshake(sub), "TLSV1_UNRECOGNIZED_NAME")

    def h3_fetch(self, sub, port, path="/"):
        """One HTTP/3 GET of https://<sub>.<domain><path> at 127.0.0.1:port
        with the Go client: its result record (status, body_len, body_sha256,
        the body's first 4 KiB as body, or error)."""
        r = subprocess.run([H3CLIENT, "-ca", self.ca.cert, "-connect", "127.0.0.1:%d" % port,
                            "-url", "https://%s%s" % (host_of(sub), path)], capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        (res,) = [json.loads(line) for line in r.stdout.decode().splitlines() if line.strip()]
        return res

    def h3_get(self, sub, port):
        """(status, body) of an HTTP/3 GET of https://<sub>.<domain>/ at 127.0.0.1:port."""
        res = self.h3_fetch(sub, port)
        return res.get("status"), res.get("body", res.get("error")).encode()

    def withdraw_from_http3(self, tid, sub, port):
        """The gateway withdraws the direct path of tunnel `tid` (`sub`) on
        the HTTP/3 server at `port`, whose first tunnel is "app" (the local
        service self.svc): the name leaves the server with its certificate,
        so the server's own, which does not name it, answers, and "app" is
        still served."""
        self.control("p2p_deactivated", tunnel_id=tid, reason="probe lost")
        self.wait_log(r"^ WARN P2P deactivated, falling back to relay tunnel_id=%s reason=probe lost$" % tid)
        status, error = self.h3_get(sub, port)
        self.assertEqual(status, None)
        self.assertIn(b"certificate is valid for " + host_of("app").encode(), error)
        self.assertEqual(self.h3_get("app", port), (200, self.svc.body))

    # ---- the certificate cache ----------------------------------------------

    def cache_files(self):
        return sorted(os.listdir(self.certs)) if os.path.isdir(self.certs) else []

    def cached(self, sub, suffix):
        with open(os.path.join(self.certs, sub + suffix)) as f:
            return f.read()


class DirectPathTest(DirectPathSide, WebUiTest):
    """The program in web UI mode against a test gateway that leaves the
    direct path to the test (`--no-p2p-answer`), a test CA, a local service
    and a working folder of the test's own as the program's current folder."""

    def setUp(self):
        super().setUp()
        self.env["VELMORIX_LOG"] = LOG_FILTER
        self.cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(self.cwd)
        old = os.getcwd()
        os.chdir(self.cwd)
        self.addCleanup(os.chdir, old)
        self.set_up_direct_path(self.gateway("--no-p2p-answer"), os.path.join(self.tmp, "ca"),
                                os.path.join(self.tmp, "data", "velmorix", "certs"))

    def tree(self):
        """Every file and folder below the test's folder (the program's HOME,
        XDG folders and current folder), with mode and content, the test
        CA's folder left out."""
        out = {}
        for root, dirs, files in os.walk(self.tmp):
            rel = os.path.relpath(root, self.tmp)
            if rel == "ca" or rel.startswith("ca" + os.sep):
                continue
            for name in dirs + files:
                p = os.path.join(root, name)
                st = os.lstat(p)
                content = None
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        content = f.read()
                out[os.path.normpath(os.path.join(rel, name))] = (st.st_mode, content)
        return out


# ---- a home router made of network namespaces ---------------------------------

ROUTER_SCRIPT = os.path.join(HERE, "..", "nat", "netns-router.sh")
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(path):
    """Moves the calling thread into the network namespace at `path`."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


def in_netns(name, fn, *args):
    """fn(*args) on a thread of its own inside the named namespace: the
    sockets and child processes it makes belong to that namespace."""
    out = {}

    def run():
        try:
            enter_netns("/run/netns/" + name)
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class Router:
    """netns-router.sh's router under a prefix of this process's own: the
    client namespace (10.77.0.2 behind the router's WAN address 11.77.0.1)
    and the "internet" namespace (11.77.0.2); none has a way off the machine."""

    WAN_IP = "11.77.0.1"

    def __init__(self, state_dir, **variant):
        self.prefix = "vxd%dx" % os.getpid()
        self.lan, self.wan = self.prefix + "lan", self.prefix + "wan"
        self.env = dict(os.environ, STATE_DIR=state_dir, **variant)
        r = subprocess.run(["sh", ROUTER_SCRIPT, "up", self.prefix], env=self.env, capture_output=True,
                           timeout=WAIT)
        if r.returncode != 0:
            raise AssertionError("router: " + r.stderr.decode())

    def down(self):
        subprocess.run(["sh", ROUTER_SCRIPT, "down", self.prefix], env=self.env, capture_output=True, timeout=WAIT)

    def in_wan(self, *cmd):
        return subprocess.run(["ip", "netns", "exec", self.wan, *cmd], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WAIT)


class WanGateway(Gateway):
    """The test gateway in the router's "internet" namespace; its admin port
    is on that namespace's loopback."""

    def __init__(self, netns, *args):
        self.netns = netns
        super().__init__(*args)

    def admin(self, line):
        return in_netns(self.netns, super().admin, line)
