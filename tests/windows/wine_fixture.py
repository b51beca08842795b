"""What the Wine end-to-end suites share: velmorix.exe run under Wine in a
prefix of the suites' own, each test with its own wineserver, a clean
roaming folder and no proxy settings, and the command line that runs each
test in a loopback-only network namespace while the suites take turns with
the prefix.

Environment (set by CTest): VELMORIX_EXE (the Windows program), TEST_GATEWAY
(the Linux velmorix-test-gateway), WINE, WINE_PREFIX_DIR (a Wine prefix of
the suites' own, made on first use).

Every test runs in a network namespace of its own with only a loopback
interface (`unshare -rn`), with its own wineserver in it (Wine makes sockets
in the wineserver): the system's automatic proxy detection and anything else
Wine might send cannot leave the machine.
"""
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vxtest  # noqa: E402
from vxtest import ReservedPort  # noqa: E402

EXE = os.environ.get("VELMORIX_EXE", "")
WINE = os.environ.get("WINE", "wine")
PREFIX = os.environ.get("WINE_PREFIX_DIR", "")

WAIT = 120
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
BROWSERS = r"HKCU\Software\Wine\WineBrowser"
DROPPED_ENV = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
               "NO_PROXY", "CLICOLOR_FORCE", "CLICOLOR", "VELMORIX_LOG", "DISPLAY", "WAYLAND_DISPLAY")


def wine_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENV}
    # No Mono or Gecko installers, no debug chatter, no display.
    env.update({"WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "NO_COLOR": "1"})
    return vxtest.with_changes(env, extra)


def wine(*args, env=None, check=True):
    r = subprocess.run([WINE, *args], env=env or wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=WAIT)
    if check and r.returncode != 0:
        raise AssertionError("wine %s: %d\n%s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r


def ensure_prefix():
    """Makes the suites' prefix once (outside any namespace; it sends nothing)."""
    if os.path.exists(os.path.join(PREFIX, "system.reg")):
        return
    os.makedirs(PREFIX, exist_ok=True)
    subprocess.run([WINE, "wineboot", "-i"], env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=600, check=True)
    subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=600)


def start_wineserver():
    """Starts the test's wineserver, running until end_wineserver, and Wine's
    own background processes in it (services and the like), their output
    going nowhere. Left to itself a wineserver ends a few seconds after its
    last process and the next Wine process starts another, which reads the
    registry back from disk: on a loaded machine a test once lost the CA an
    earlier step had put there (every TLS handshake then failed with WinHTTP
    error 12157) and saw a step exit with code 1 and no output. And the first
    Wine process a test reads to the end (the `reg` steps, a command run)
    would start the background processes with its pipes as theirs, so its
    output would end only when they quit."""
    quiet = dict(env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 timeout=WAIT, check=True)
    subprocess.run(["wineserver", "-p"], **quiet)
    subprocess.run([WINE, "cmd", "/c", "exit", "0"], **quiet)


def end_wineserver():
    """Kills the test's wineserver and waits until it is gone: a Wine process
    started meanwhile would join the dying server, and what it wrote to the
    registry (the next test's CA, its proxy settings) would go with it."""
    subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=WAIT)
    subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=WAIT)


def said(r):
    """What a run of the program printed, for a failed assertion."""
    return "exit code %d\n--- stdout:\n%s\n--- stderr:\n%s" % (r.returncode, r.out, r.err)


def roaming():
    """The user's roaming application-data folder in the prefix."""
    found = glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Roaming"))
    found = [p for p in found if os.path.basename(os.path.dirname(os.path.dirname(p))) != "Public"]
    if len(found) != 1:
        raise AssertionError("no single roaming folder in the prefix: %r" % found)
    return found[0]


def program_folder(kind):
    """The program's per-user folder of this kind ("config" or "data") in the prefix."""
    return os.path.join(roaming(), "velmorix", "velmorix", kind)


class WineTest(unittest.TestCase):
    """A test with a clean roaming folder, no proxy settings and no test CA
    in the prefix, the version check pointed at a loopback port where
    nothing listens, and its own wineserver (ended afterwards)."""

    def setUp(self):
        self.assertTrue(EXE and PREFIX and vxtest.TEST_GATEWAY, "VELMORIX_EXE, WINE_PREFIX_DIR, TEST_GATEWAY")
        self.tmp = tempfile.mkdtemp(prefix="velmorix-wine-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(end_wineserver)
        start_wineserver()
        self.port_guard = ReservedPort()
        self.addCleanup(self.port_guard.close)
        self.env = wine_env(VELMORIX_WEB_API_PORT=str(self.port_guard.port))
        shutil.rmtree(os.path.join(roaming(), "velmorix"), ignore_errors=True)
        for name in ("ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"):
            wine("reg", "delete", INTERNET_SETTINGS, "/v", name, "/f", check=False)
        self.exe = os.path.join(self.tmp, "bin", "velmorix.exe")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copyfile(EXE, self.exe)

    def run_exe(self, *args, env=None, timeout=WAIT):
        start = time.monotonic()
        r = subprocess.run([WINE, self.exe, *args], env=env or self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        r.elapsed = time.monotonic() - start
        r.out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        r.err = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return r

    def start_exe(self, *args):
        p = subprocess.Popen([WINE, self.exe, *args], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        run = vxtest.Process(p)
        self.addCleanup(run.kill)
        return run

    def stub_browser(self):
        """Web UI mode opens its address with the shell's "open": Wine hands
        web addresses to the Unix browsers its registry names, here a stub
        that records what it was asked to open. Returns the record's path."""
        opened = os.path.join(self.tmp, "opened")
        stub = os.path.join(self.tmp, "browser.sh")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % opened)
        os.chmod(stub, 0o755)
        wine("reg", "add", BROWSERS, "/v", "Browsers", "/t", "REG_SZ", "/d", stub, "/f", env=self.env)
        self.addCleanup(wine, "reg", "delete", BROWSERS, "/v", "Browsers", "/f", env=self.env, check=False)
        return opened

    def reg_set(self, name, kind, value):
        wine("reg", "add", INTERNET_SETTINGS, "/v", name, "/t", kind, "/d", str(value), "/f", env=self.env)


def main(module, script):
    """Runs the named classes of `module` (the test file `script`), each test
    in a private namespace; the suites' classes take turns with the prefix
    (a lock on it, held by this process)."""
    names = sys.argv[1:]
    if names != ["--list-classes"] and os.environ.get(vxtest.NETNS_ENV) != "1":
        os.makedirs(os.path.dirname(PREFIX) or ".", exist_ok=True)
        lock = open(PREFIX + ".lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        ensure_prefix()
    vxtest.run_in_private_netns(names, module, script)
