"""What the Python end-to-end suites share: the programs under test started as
child processes with their output collected, the test gateway's admin port,
the per-test environment, a test CA, and the command line that picks test
classes.

Environment (set by CTest): VELMORIX (the program), TEST_GATEWAY (the
velmorix-test-gateway program).
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VELMORIX = os.environ.get("VELMORIX", "")
TEST_GATEWAY = os.environ.get("TEST_GATEWAY", "")

WAIT = 120  # hang guard for single steps; nothing depends on timing
RULE = "\u2500" * 50
MIB = 1024 * 1024

# Variables of the caller's environment that would change the program's output
# or route its connections elsewhere.
_DROPPED_ENV = ("CLICOLOR_FORCE", "CLICOLOR", "VELMORIX_LOG", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                "http_proxy", "https_proxy", "all_proxy")


def with_changes(env, changes):
    """`env` with each of `changes` set, or removed where its value is None."""
    for k, v in changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def wait_until(pred, what, timeout=WAIT, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class ReservedPort:
    """A loopback port held by a bound socket that does not listen: connections
    to it are refused, and nothing else can take the port meanwhile."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def openssl(*args, data=None, cwd=None):
    """The openssl tool's standard output; a failure raises with its message."""
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, cwd=cwd, timeout=WAIT)
    if r.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args[:3]), r.stderr.decode(errors="replace")))
    return r.stdout


class TestCa:
    """A test CA (ECDSA P-256) made with openssl in `folder` (ca.pem, ca.key),
    and the leaves it signs. `extensions` are the CA certificate's own
    (openssl -addext lines)."""

    def __init__(self, folder, name="velmorix test CA", days=2, extensions=()):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.cert = self.path("ca.pem")
        self.key = self.path("ca.key")
        self.serial = 0
        addext = [a for e in extensions for a in ("-addext", e)]
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=" + name, "-keyout", self.key, "-out", self.cert, "-days", str(days), *addext)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _next_serial(self):
        self.serial += 1
        return str(1000 + self.serial)

    def leaf(self, name, common_name, extensions, days=2):
        """Writes <name>.key and <name>.pem, a leaf for `common_name` with these
        extension lines (e.g. "subjectAltName=DNS:a.example"); the leaf's path."""
        key, csr, ext, pem = (self.path(name + x) for x in (".key", ".csr", ".ext", ".pem"))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=" + common_name, "-keyout", key, "-out", csr)
        with open(ext, "w") as f:
            f.write("".join(e + "\n" for e in extensions))
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-set_serial", self._next_serial(),
                "-days", str(days), "-extfile", ext, "-out", pem)
        return pem

    def sign(self, csr_pem, days=90):
        """The leaf the CA issues for this request (PEM bytes), as PEM text, its
        extensions copied."""
        serial = self._next_serial()
        csr = self.path("csr-%s.pem" % serial)
        with open(csr, "wb") as f:
            f.write(csr_pem)
        out = self.path("leaf-%s.pem" % serial)
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-set_serial", serial,
                "-days", str(days), "-copy_extensions", "copy", "-out", out)
        with open(out) as f:
            return f.read()

    @staticmethod
    def new_key(curve="P-256"):
        """A fresh EC private key on `curve` as PKCS #8 PEM."""
        return openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve).decode()

    def leaf_for_key(self, key_pem, host, days=90):
        """A leaf for `host` whose public key is `key_pem`'s, as PEM text."""
        key = self.path("key-%d.pem" % (self.serial + 1))
        with open(key, "w") as f:
            f.write(key_pem)
        csr = openssl("req", "-new", "-key", key, "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host)
        return self.sign(csr, days)


def recv_all(conn):
    data = b""
    while True:
        chunk = conn.recv(262144)
        if not chunk:
            return data
        data += chunk


def recv_until(conn, marker, chunk_size=65536):
    """Reads until `marker` has arrived (or the peer ends). chunk_size 1 reads
    nothing past the marker, for connections whose later bytes go elsewhere."""
    data = b""
    while marker not in data:
        chunk = conn.recv(chunk_size)
        if not chunk:
            break
        data += chunk
    return data


class SocketServer:
    """A loopback TCP server running `handle(conn)` on a thread per
    connection. Counts the connections being served; an exception other than
    a socket error is kept in `errors` (a broken handler is a test failure,
    not a silent end)."""

    def __init__(self, handle, backlog=64):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        self.lock = threading.Lock()
        self.active = 0
        self.errors = []
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def answered_first(self, conn):
        """Called before `handle`; True when the connection needs nothing more."""
        return False

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.active += 1
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            conn.settimeout(WAIT)
            if not self.answered_first(conn):
                self.handle(conn)
        except OSError:
            pass
        except Exception as e:
            with self.lock:
                self.errors.append(repr(e))
        finally:
            conn.close()
            with self.lock:
                self.active -= 1

    def stop(self):
        self.sock.close()


class LocalService(SocketServer):
    """A local HTTP service on 127.0.0.1 answering every request with `body`
    (bytes) and closing the connection."""

    def __init__(self, body):
        self.body = body
        super().__init__(self.answer)

    def answer(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(self.body)
                     + self.body)


class Lines:
    """Collects what a pipe delivers, on a thread; waits for patterns. With
    `keep`, only about the last `keep` bytes are kept (long runs that print a
    line per request)."""

    def __init__(self, stream, keep=None):
        self.cond = threading.Condition()
        self.data = b""
        self.closed = False
        self.keep = keep
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        while True:
            chunk = stream.read1(65536)
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                if self.keep and len(self.data) > 4 * self.keep:
                    self.data = self.data[-self.keep:]
                self.cond.notify_all()

    def text(self):
        with self.cond:
            return self.data.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=WAIT):
        """Waits until `pattern` (a regex, multiline) matches; returns the match."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.data.decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("no match for %r in:\n%s"
                                         % (pattern, self.data[-4000:].decode("utf-8", "replace")))
                self.cond.wait(left)

    def wait_closed(self, timeout=WAIT):
        self.thread.join(timeout)


class Gateway:
    """The test gateway program with an admin port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([TEST_GATEWAY, "--admin", "127.0.0.1:0", *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.proc.stdout.readline()
        if not first:
            raise AssertionError("test gateway did not start: " + self.proc.stderr.read().decode())
        ports = json.loads(first)
        self.listen = ports["listen"]
        self.admin_addr = host_port(ports["admin"])
        self.events = Lines(self.proc.stdout)
        self.diag = Lines(self.proc.stderr)

    def admin(self, line):
        with socket.create_connection(self.admin_addr, timeout=WAIT) as s:
            s.sendall(line.encode() + b"\n")
            reply = recv_until(s, b"\n")
        return reply.decode().rstrip("\n")

    def ok(self, line):
        r = self.admin(line)
        if not r.startswith("ok"):
            raise AssertionError("admin %r: %r" % (line[:60], r))
        return r

    def received(self, kind=None, count=50):
        """The control messages the gateway received (its last `count`), oldest
        first; only those of type `kind` when given."""
        lines = self.ok("received %d" % count).split("\n")[1:]
        return [m for m in map(json.loads, lines) if kind is None or m.get("type") == kind]

    def stats(self):
        return json.loads(self.ok("stats").split(" ", 1)[1])

    def wait_streams_closed(self, timeout=WAIT):
        wait_until(lambda: self.stats()["streams_open"] == 0, "the gateway's streams to close", timeout)

    def wait_event(self, name, timeout=WAIT):
        m = self.events.wait_for(r'^\{"event":"%s".*\}$' % re.escape(name), timeout)
        return json.loads(m.group(0))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)

    def stop(self):
        """Asks the gateway to end (SIGTERM); kills it if it does not."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


class Process:
    """A started child whose standard output and error are read line by line
    as they come (`out`, `err`)."""

    def __init__(self, proc, keep=None):
        self.proc = proc
        self.out = Lines(self.proc.stdout, keep)
        self.err = Lines(self.proc.stderr, keep)

    @property
    def pid(self):
        return self.proc.pid

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=WAIT):
        rc = self.proc.wait(timeout)
        self.out.wait_closed()
        self.err.wait_closed()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)


class Client(Process):
    """One run of the program; standard input is empty (no Enter pause)."""

    def __init__(self, args, env, keep=None):
        super().__init__(subprocess.Popen([VELMORIX, *args], env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE), keep)


class ProgramTest(unittest.TestCase):
    """A test with a configuration folder of its own holding a key stored by
    `velmorix login`, NO_COLOR, no proxies, and the version check pointed at
    a loopback port where nothing listens. `self.tmp` is removed afterwards."""

    API_KEY = "vrex_test_key"
    TMP_PREFIX = "velmorix-test-"

    def setUp(self):
        self.assertTrue(VELMORIX and TEST_GATEWAY, "VELMORIX and TEST_GATEWAY must be set")
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = {k: v for k, v in os.environ.items() if k not in _DROPPED_ENV}
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.tmp, "config"), "HOME": self.tmp,
                         "NO_COLOR": "1", "VELMORIX_WEB_API_PORT": str(self.unused_port())})
        r = subprocess.run([VELMORIX, "login", "--api-key", self.API_KEY], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def unused_port(self):
        r = ReservedPort()
        self.addCleanup(r.close)
        return r.port


def test_classes(module):
    """The unittest classes defined in `module` that hold tests, in the order
    of their definition."""
    loader = unittest.TestLoader()
    return [c for c in vars(module).values()
            if isinstance(c, type) and issubclass(c, unittest.TestCase) and c.__module__ == module.__name__
            and loader.getTestCaseNames(c)]


def run_classes(names, module):
    """Runs the named unittest classes (or names) of `module`; exits with the
    outcome. Without names, runs them all. `--list-classes` prints the classes
    that hold tests instead, one a line: the name, then the labels of the
    class's CTEST_LABELS (CMake registers one test per line)."""
    if names == ["--list-classes"]:
        for c in test_classes(module):
            print(" ".join([c.__name__, *getattr(c, "CTEST_LABELS", ())]))
        sys.exit(0)
    if not names:
        unittest.main(module=module)
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for name in names:
        suite.addTests(loader.loadTestsFromName(name, module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


NETNS_ENV = "VX_IN_PRIVATE_NETNS"


def run_in_private_netns(names, module, script):
    """Like run_classes, but each test (method) runs in a network namespace of
    its own with only a loopback interface (`unshare -rn`, lo up): fixed
    ports are free there and nothing sent can leave the machine. `script` is
    the test file, run again inside each namespace for one test."""
    if names == ["--list-classes"] or os.environ.get(NETNS_ENV) == "1":
        run_classes(names, module)
    loader = unittest.TestLoader()
    ids = []

    def collect(suite):
        for t in suite:
            if isinstance(t, unittest.TestSuite):
                collect(t)
            else:
                ids.append(t.id().split(".", 1)[1])

    for name in names or [c.__name__ for c in test_classes(module)]:
        collect(loader.loadTestsFromName(name, module))
    env = dict(os.environ)
    env[NETNS_ENV] = "1"
    failed = []
    for test_id in ids:
        rc = subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                             sys.executable, script, test_id], env=env).returncode
        if rc != 0:
            failed.append(test_id)
    print("%d tests, %d failed%s" % (len(ids), len(failed), (": " + ", ".join(failed)) if failed else ""))
    sys.exit(1 if failed or not ids else 0)
