#!/usr/bin/env python3
"""End-to-end benchmark of the velmorix tunnel against its peers, on loopback.

Paths compared, each set up and torn down by this script:
  direct    the visitor connects to the local service itself
  socat     two socat relays in a row (-b 262144): the least a relay through a gateway costs
  ssh       an OpenSSH remote forward (ssh -R) to a throwaway sshd on a loopback port
  velmorix  `velmorix http` through the test gateway (velmorix-test-gateway)

Cases:
  1 bulk download, one visitor       (MiB/s, every byte verified)
  2 bulk upload, one visitor         (MiB/s, verified by the local service)
  3 concurrent downloads             (aggregate MiB/s)
  4 small requests, keep-alive       (requests/s, p50/p99 latency; wrk)
  5 cost: client CPU seconds per GiB relayed (cases 1-3), memory per idle stream,
    peak RSS with N idle streams, RSS growth over repeated rounds

Every figure is the median of --runs runs; the paths run side by side in each
run. The table gives the ratio to the direct path and to ssh -R and marks each
target met or not. No figure makes the script fail: it exits 1 only when a
transfer is lost or corrupted, or a path cannot be measured at all.
"""
from __future__ import annotations

import argparse
import getpass
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Optional

MiB = 1 << 20
GiB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")

PATH_LABELS = {"direct": "direct", "socat": "socat x2", "ssh": "ssh -R", "velmorix": "velmorix"}
ALL_PATHS = ["direct", "socat", "ssh", "velmorix"]


class BenchError(Exception):
    pass


def log(msg: str) -> None:
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Processes


class Proc:
    """A child process in a session of its own, with its output lines kept."""

    registry: list["Proc"] = []

    def __init__(self, name: str, argv: list[str], env: Optional[dict] = None, stdin=subprocess.DEVNULL,
                 stdout_file: Optional[str] = None):
        self.name = name
        self.argv = argv
        self.lines: list[tuple[str, str]] = []  # (stream, line)
        self.cond = threading.Condition()
        out = open(stdout_file, "wb") if stdout_file else subprocess.PIPE
        self.popen = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=subprocess.PIPE,
                                      start_new_session=True)
        if stdout_file:
            out.close()
        Proc.registry.append(self)
        self.threads = []
        if self.popen.stdout:
            self.threads.append(threading.Thread(target=self._pump, args=("out", self.popen.stdout), daemon=True))
        self.threads.append(threading.Thread(target=self._pump, args=("err", self.popen.stderr), daemon=True))
        for t in self.threads:
            t.start()

    def _pump(self, stream: str, f) -> None:
        for raw in iter(f.readline, b""):
            with self.cond:
                self.lines.append((stream, raw.decode("utf-8", "replace").rstrip("\r\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    @property
    def pid(self) -> int:
        return self.popen.pid

    def alive(self) -> bool:
        return self.popen.poll() is None

    def wait_line(self, pred: Callable[[str], object], timeout: float, stream: Optional[str] = None):
        """The first value pred gives for a line (of `stream`, or any), waiting at most `timeout` s."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                while seen < len(self.lines):
                    s, line = self.lines[seen]
                    seen += 1
                    if stream is None or s == stream:
                        v = pred(line)
                        if v:
                            return v
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError(f"{self.name}: timed out waiting for its output; output so far:\n"
                                     + self.tail())
                if not self.alive() and all(not t.is_alive() for t in self.threads):
                    raise BenchError(f"{self.name} exited with {self.popen.returncode}; output:\n" + self.tail())
                self.cond.wait(min(left, 0.2))

    def tail(self, n: int = 15) -> str:
        with self.cond:
            return "\n".join(f"  {s}: {l}" for s, l in self.lines[-n:])

    def stop(self, grace: float = 5.0) -> None:
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of the process group (forked relays) goes too.
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.popen.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        if self.popen.stdin:
            try:
                self.popen.stdin.close()
            except OSError:
                pass
        if self in Proc.registry:
            Proc.registry.remove(self)

    @classmethod
    def stop_all(cls) -> None:
        for p in list(cls.registry):
            p.stop(grace=2.0)


def run_json(argv: list[str], timeout: float, env=None) -> dict:
    """Runs a tool that prints one JSON object; raises BenchError on failure."""
    try:
        cp = subprocess.run(argv, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{' '.join(argv[:3])}: no result within {timeout:.0f} s")
    out = cp.stdout.decode("utf-8", "replace").strip().splitlines()
    result = None
    for line in reversed(out):
        try:
            result = json.loads(line)
            break
        except ValueError:
            continue
    if result is None or cp.returncode != 0 or not result.get("ok", False):
        detail = (result or {}).get("error") or cp.stderr.decode("utf-8", "replace").strip()[-500:]
        raise BenchError(f"{' '.join(argv[:3])} failed (exit {cp.returncode}): {detail}")
    return result


# ---------------------------------------------------------------------------
# /proc readings


def _stat_fields(pid: int) -> list[str]:
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    return s[s.rindex(")") + 2:].split()  # fields from "state" on (field 3)


def cpu_seconds(pid: int) -> float:
    """utime + stime of one process."""
    f = _stat_fields(pid)
    return (int(f[11]) + int(f[12])) / CLK_TCK


def cpu_split(pid: int) -> tuple[float, float]:
    """(utime, stime) of one process."""
    f = _stat_fields(pid)
    return int(f[11]) / CLK_TCK, int(f[12]) / CLK_TCK


def tree_cpu_seconds(root: int) -> float:
    """CPU of a process, its live descendants and its reaped children."""
    children: dict[int, list[int]] = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(int(name))[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    total = 0.0
    stack = [root]
    first = True
    while stack:
        pid = stack.pop()
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        total += (int(f[11]) + int(f[12])) / CLK_TCK
        if first:
            total += (int(f[13]) + int(f[14])) / CLK_TCK  # cutime + cstime: children already reaped
            first = False
        stack.extend(children.get(pid, []))
    return total


def children_cpu_seconds() -> float:
    """CPU of this script's reaped children (the load generator runs are reaped before we read it)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cpu_set_times() -> tuple[float, float]:
    """(busy, all) clock ticks of the CPUs this script may run on, whoever used them."""
    try:
        mine = {f"cpu{c}" for c in os.sched_getaffinity(0)}
    except (AttributeError, OSError):
        mine = None
    busy = total = 0.0
    with open("/proc/stat") as f:
        for line in f:
            name, _, rest = line.partition(" ")
            if not name.startswith("cpu") or name == "cpu" or (mine is not None and name not in mine):
                continue
            v = [int(x) for x in rest.split()]
            idle = v[3] + (v[4] if len(v) > 4 else 0)
            total += sum(v[:8])
            busy += sum(v[:8]) - idle
    return busy, total


def machine_busy(before: tuple[float, float]) -> float:
    """Share of the usable CPUs busy since `before` (ours and everyone else's work)."""
    b, t = cpu_set_times()
    return (b - before[0]) / max(1.0, t - before[1])


def mem_kib(pid: int) -> dict:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                k, v = line.split(":", 1)
                out[k] = int(v.split()[0])
    return out


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(addr: str, timeout: float, proc: Optional[Proc] = None) -> None:
    host, port = addr.rsplit(":", 1)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, int(port)), timeout=1):
                return
        except OSError:
            pass
        if proc is not None and not proc.alive():
            raise BenchError(f"{proc.name} exited with {proc.popen.returncode}:\n{proc.tail()}")
        if time.monotonic() > deadline:
            raise BenchError(f"nothing listens on {addr} after {timeout:.0f} s")
        time.sleep(0.05)


def http_get_small(addr: str, path: str, timeout: float = 10) -> str:
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise BenchError(f"GET {path} via {addr}: {head[:80]!r}")
    return body.decode()


# ---------------------------------------------------------------------------
# Paths


class Path:
    key = ""

    def __init__(self, bench: "Bench"):
        self.bench = bench
        self.procs: list[Proc] = []
        self.addr = ""

    def start(self) -> str:
        raise NotImplementedError

    def client_pid(self) -> Optional[int]:
        """The process that plays the tunnel client's part (its CPU and memory are the cost)."""
        return None

    def peer_pids(self) -> list[int]:
        """Process trees on the far side (gateway, sshd, relays): diagnostics only."""
        return []

    def alive(self) -> bool:
        return all(p.alive() for p in self.procs)

    def diagnose(self) -> str:
        """Recent output of the path's processes, for error reports."""
        return "".join(f"\n {p.name}:\n{p.tail(8)}" for p in self.procs)

    def stop(self) -> None:
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()


class DirectPath(Path):
    key = "direct"

    def start(self) -> str:
        self.addr = self.bench.server_addr
        return self.addr


class SocatPath(Path):
    key = "socat"

    def start(self) -> str:
        exe = self.bench.require("socat")
        last = None
        for _ in range(5):
            p2, p1 = free_port(), free_port()
            hop2 = Proc("socat hop 2", [exe, "-b", "262144",
                                        f"TCP4-LISTEN:{p2},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                                        f"TCP4:{self.bench.server_addr}"])
            hop1 = Proc("socat hop 1", [exe, "-b", "262144",
                                        f"TCP4-LISTEN:{p1},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                                        f"TCP4:127.0.0.1:{p2}"])
            self.procs += [hop2, hop1]
            try:
                wait_port(f"127.0.0.1:{p2}", 10, hop2)
                wait_port(f"127.0.0.1:{p1}", 10, hop1)
                self.addr = f"127.0.0.1:{p1}"
                return self.addr
            except BenchError as e:  # a port taken in between: try others
                last = e
                self.stop()
        raise BenchError(f"socat chain did not start: {last}")

    def peer_pids(self) -> list[int]:
        return [p.pid for p in self.procs]


class SshPath(Path):
    key = "ssh"

    def start(self) -> str:
        b = self.bench
        sshd = b.require("sshd", ["/usr/sbin/sshd"])
        ssh = b.require("ssh")
        keygen = b.require("ssh-keygen")
        d = os.path.join(b.tmp, "ssh")
        os.makedirs(d, exist_ok=True)
        for name in ("host_key", "user_key"):
            kp = os.path.join(d, name)
            if not os.path.exists(kp):
                subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", kp], check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        shutil.copyfile(os.path.join(d, "user_key.pub"), os.path.join(d, "authorized_keys"))
        os.chmod(os.path.join(d, "authorized_keys"), 0o600)
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation directory
        cipher = b.ssh_cipher(ssh)
        user = getpass.getuser()
        last = None
        for _ in range(5):
            port = free_port()
            cfg = os.path.join(d, "sshd_config")
            with open(cfg, "w") as f:
                f.write(f"""ListenAddress 127.0.0.1:{port}
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
AllowUsers {user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
GatewayPorts no
Ciphers {cipher}
Compression no
UseDNS no
PrintMotd no
ClientAliveInterval 0
MaxStartups 10:30:100
LogLevel ERROR
Subsystem sftp internal-sftp
""")
            daemon = Proc("sshd", [sshd, "-D", "-e", "-f", cfg])
            self.procs.append(daemon)
            try:
                wait_port(f"127.0.0.1:{port}", 10, daemon)
            except BenchError as e:
                last = e
                self.stop()
                continue
            client = Proc("ssh -R", [ssh, "-N", "-F", "/dev/null", "-p", str(port), "-i", f"{d}/user_key",
                                     "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "ExitOnForwardFailure=yes", "-o", f"Ciphers={cipher}",
                                     "-o", "Compression=no", "-o", "ServerAliveInterval=0",
                                     "-o", "LogLevel=INFO",
                                     "-R", f"127.0.0.1:0:{b.server_addr}", f"{user}@127.0.0.1"],
                          env=b.child_env)
            self.procs.append(client)
            m = client.wait_line(lambda l: re.search(r"Allocated port (\d+) for remote forward", l), 20)
            self.addr = f"127.0.0.1:{m.group(1)}"
            self.cipher = cipher
            return self.addr
        raise BenchError(f"sshd did not start: {last}")

    def client_pid(self) -> Optional[int]:
        return self.procs[1].pid if len(self.procs) > 1 else None

    def peer_pids(self) -> list[int]:
        return [self.procs[0].pid] if self.procs else []


class VelmorixPath(Path):
    key = "velmorix"

    def start(self) -> str:
        b = self.bench
        io = ["--io-threads", str(b.a.gateway_io_threads)] if b.a.gateway_io_threads > 0 else []
        gw = Proc("velmorix-test-gateway", [b.gateway, "--listen", "127.0.0.1:0"] + io + b.a.gateway_args.split(),
                  env=b.child_env)
        self.procs.append(gw)
        listen = gw.wait_line(lambda l: json.loads(l).get("listen") if l.startswith("{") else None, 15, "out")
        env = dict(b.child_env)
        login = subprocess.run([b.velmorix, "login", "--api-key", "vrex_benchmark"], env=env, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=30)
        if login.returncode != 0:
            raise BenchError(f"velmorix login failed: {login.stderr.decode(errors='replace')[-300:]}")
        host, port = b.server_addr.rsplit(":", 1)
        n = len(self.procs)
        self.out_file = os.path.join(b.tmp, f"velmorix-{id(self)}-{n}.out")
        client = Proc("velmorix", [b.velmorix, "--server", listen, "http", port], env=env,
                      stdout_file=self.out_file)
        self.procs.append(client)

        def tunnel(line: str):
            if '"tunnel_created"' in line:
                return json.loads(line).get("public")
            return None

        try:
            self.addr = gw.wait_line(tunnel, 30, "out")
        except BenchError as e:
            raise BenchError(f"{e}\nvelmorix:\n{client.tail()}")
        return self.addr

    def client_pid(self) -> Optional[int]:
        return self.procs[1].pid if len(self.procs) > 1 else None

    def peer_pids(self) -> list[int]:
        return [self.procs[0].pid] if self.procs else []

    def diagnose(self) -> str:
        text = ""
        if self.procs:
            text += "\n test gateway:\n" + self.procs[0].tail(10)
        if len(self.procs) > 1:
            rc = self.procs[1].popen.poll()
            if rc is not None:
                text += f"\n velmorix has exited: {'signal ' + str(-rc) if rc < 0 else 'code ' + str(rc)}"
            text += "\n velmorix (stderr):\n" + self.procs[1].tail(10)
            try:
                with open(self.out_file, errors="replace") as f:
                    lines = [l.rstrip() for l in f.readlines() if "proxy" not in l and "connected to local" not in l]
                text += "\n velmorix (stdout):\n" + "\n".join("  " + l for l in lines[-10:])
            except OSError:
                pass
        return text


PATH_CLASSES = {"direct": DirectPath, "socat": SocatPath, "ssh": SshPath, "velmorix": VelmorixPath}


# ---------------------------------------------------------------------------
# The benchmark


def median(xs: list[float]) -> Optional[float]:
    return statistics.median(xs) if xs else None


class Bench:
    def __init__(self, args):
        self.a = args
        self.tmp = tempfile.mkdtemp(prefix="velmorix-bench.")
        self.results: dict = {}  # case -> path -> list of samples (dicts)
        self.errors: list[str] = []
        self.notes: list[str] = []
        self.tool = args.tool
        self.velmorix = args.velmorix
        self.gateway = args.gateway
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "velmorix_log")}
        env.update({"XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
                    "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
                    "HOME": os.path.join(self.tmp, "home"), "NO_COLOR": "1", "NO_PROXY": "*"})
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"):
            os.makedirs(env[k], exist_ok=True)
        self.child_env = env
        self.server: Optional[Proc] = None
        self.server_addr = ""
        self._cipher = None

    # -- helpers --
    def require(self, name: str, extra: Optional[list[str]] = None) -> str:
        p = shutil.which(name)
        for e in extra or []:
            if not p and os.access(e, os.X_OK):
                p = e
        if not p:
            raise BenchError(f"{name} is not installed (bench/run.sh installs it)")
        return p

    def ssh_cipher(self, ssh: str) -> str:
        if self._cipher:
            return self._cipher
        if self.a.ssh_cipher:
            self._cipher = self.a.ssh_cipher
            return self._cipher
        have = subprocess.run([ssh, "-Q", "cipher"], capture_output=True, text=True).stdout.split()
        for c in ("aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"):
            if c in have:
                self._cipher = c
                return c
        raise BenchError("ssh offers none of the fast ciphers")

    def record(self, case: str, path: str, sample: dict) -> None:
        self.results.setdefault(case, {}).setdefault(path, []).append(sample)

    def tool_run(self, argv: list[str], timeout: float) -> dict:
        return run_json([self.tool] + argv, timeout, env=self.child_env)

    def transfer_timeout(self, total_bytes: int) -> float:
        # Generous hang guard: 20 MiB/s is far below anything measured here.
        return 60 + total_bytes / (20 * MiB)

    # -- setup --
    def start_server(self) -> None:
        self.server = Proc("local service", [self.tool, "serve"])
        self.server_addr = self.server.wait_line(
            lambda l: json.loads(l).get("listen") if l.startswith("{") else None, 10, "out")

    def server_stats(self) -> dict:
        return json.loads(http_get_small(self.server_addr, "/stats"))

    def start_paths(self, keys: list[str]) -> dict[str, Path]:
        paths = {}
        for k in keys:
            p = PATH_CLASSES[k](self)
            try:
                log(f"starting path {PATH_LABELS[k]}")
                addr = p.start()
                # Warm-up both ways and with the concurrent case's visitors, so
                # that no run pays for first use (buffers, page faults, the
                # connection's send and receive buffers growing, the peer's first
                # window updates, the service's threads). 32 MiB was too little:
                # the first measured download then ran 15-25% below the others.
                warm = str(min(512 * MiB, self.a.bulk_bytes))
                self.tool_run(["get", addr, "--bytes", warm, "--timeout", "60"], 120)
                self.tool_run(["put", addr, "--bytes", warm, "--timeout", "60"], 120)
                warm_each = str(max(1, min(4 * MiB, self.a.concurrent_bytes // self.a.concurrency)))
                self.tool_run(["get", addr, "--bytes", warm_each, "--conns", str(self.a.concurrency),
                               "--timeout", "60"], 120)
                paths[k] = p
            except (BenchError, OSError, subprocess.SubprocessError) as e:
                p.stop()
                self.fail(f"{PATH_LABELS[k]}: cannot be measured: {e}")
        return paths

    def revive(self, paths: dict, key: str) -> bool:
        """A path whose processes died (a crash: already an error) is started
        again, so that the remaining runs still measure it."""
        p = paths[key]
        if p.alive():
            return True
        self.fail(f"{PATH_LABELS[key]}: a process of the path has died; restarting it{p.diagnose()}")
        p.stop()
        fresh = self.start_paths([key])
        if key in fresh:
            paths[key] = fresh[key]
            return True
        del paths[key]
        return False

    def fail(self, msg: str) -> None:
        log("ERROR " + msg)
        self.errors.append(msg)

    # -- cases --
    def measure_transfer(self, case: str, p: Path, mode: str, per_conn: int, conns: int) -> None:
        total = per_conn * conns
        pids = {"client": p.client_pid()}
        before = {}
        if pids["client"]:
            before["client"] = cpu_seconds(pids["client"])
            before["split"] = cpu_split(pids["client"])
        peer = p.peer_pids()
        before["peer"] = sum(tree_cpu_seconds(x) for x in peer)
        before["service"] = cpu_seconds(self.server.pid)
        before["loadgen"] = children_cpu_seconds()
        before["machine"] = cpu_set_times()
        t0 = time.monotonic()
        try:
            r = self.tool_run([mode, p.addr, "--bytes", str(per_conn), "--conns", str(conns)],
                              self.transfer_timeout(total))
        except BenchError as e:
            self.fail(f"case {case}, {PATH_LABELS[p.key]}: {e}{p.diagnose()}")
            return
        wall = time.monotonic() - t0
        sample = {"mib_s": r["bytes"] / MiB / r["seconds"], "seconds": r["seconds"], "bytes": r["bytes"]}
        # CPUs each party kept busy over the run: who limits the path.
        busy = {"loadgen": (children_cpu_seconds() - before["loadgen"]) / wall,
                "service": (cpu_seconds(self.server.pid) - before["service"]) / wall}
        if pids["client"]:
            busy["client"] = (cpu_seconds(pids["client"]) - before["client"]) / wall
        if peer:
            busy["far side"] = (sum(tree_cpu_seconds(x) for x in peer) - before["peer"]) / wall
        sample["busy"] = busy
        sample["machine_busy"] = machine_busy(before["machine"])
        gib = r["bytes"] / GiB
        if pids["client"]:
            sample["client_cpu_s_per_gib"] = (cpu_seconds(pids["client"]) - before["client"]) / gib
            u, k = cpu_split(pids["client"])
            sample["client_user_s_per_gib"] = (u - before["split"][0]) / gib
            sample["client_sys_s_per_gib"] = (k - before["split"][1]) / gib
        if peer:
            sample["peer_cpu_s_per_gib"] = (sum(tree_cpu_seconds(x) for x in peer) - before["peer"]) / gib
        self.record(case, p.key, sample)
        log(f"  {case:<10} {PATH_LABELS[p.key]:<9} {sample['mib_s']:9.1f} MiB/s"
            + (f"  client {sample['client_cpu_s_per_gib']:.2f} s/GiB" if "client_cpu_s_per_gib" in sample else "")
            + (f"  far side {sample['peer_cpu_s_per_gib']:.2f} s/GiB" if "peer_cpu_s_per_gib" in sample else "")
            + "  busy CPUs: " + ", ".join(f"{k} {v:.2f}" for k, v in busy.items())
            + f"  (all usable CPUs {100 * sample['machine_busy']:.0f}% busy)")

    def measure_rps(self, p: Path) -> None:
        a = self.a
        pid = p.client_pid()
        c0 = cpu_seconds(pid) if pid else None
        peer = p.peer_pids()
        p0 = sum(tree_cpu_seconds(x) for x in peer)
        s0 = cpu_seconds(self.server.pid)
        l0 = children_cpu_seconds()
        m0 = cpu_set_times()
        t0 = time.monotonic()
        try:
            if self.loadgen == "wrk":
                r = self.run_wrk(p.addr)
            else:
                r = self.tool_run(["rps", p.addr, "--conns", str(a.rps_conns), "--seconds", str(a.rps_seconds)],
                                  a.rps_seconds + 60)
        except BenchError as e:
            self.fail(f"case rps, {PATH_LABELS[p.key]}: {e}{p.diagnose()}")
            return
        wall = time.monotonic() - t0
        sample = {"rps": r["rps"], "p50_ms": r["p50_ms"], "p99_ms": r["p99_ms"]}
        requests = max(1.0, r["rps"] * r.get("seconds", 1))
        busy = {"loadgen": (children_cpu_seconds() - l0) / wall, "service": (cpu_seconds(self.server.pid) - s0) / wall}
        if pid:
            client_cpu = cpu_seconds(pid) - c0
            sample["client_cpu_us_per_req"] = client_cpu / requests * 1e6
            busy["client"] = client_cpu / wall
        if peer:
            peer_cpu = sum(tree_cpu_seconds(x) for x in peer) - p0
            sample["peer_cpu_us_per_req"] = peer_cpu / requests * 1e6
            busy["far side"] = peer_cpu / wall
        sample["busy"] = busy
        sample["machine_busy"] = machine_busy(m0)
        self.record("rps", p.key, sample)
        log(f"  rps        {PATH_LABELS[p.key]:<9} {r['rps']:9.0f} req/s  p50 {r['p50_ms']:.3f} ms  "
            f"p99 {r['p99_ms']:.3f} ms"
            + (f"  client {sample['client_cpu_us_per_req']:.1f} us/req" if pid else "")
            + "  busy CPUs: " + ", ".join(f"{k} {v:.2f}" for k, v in busy.items())
            + f"  (all usable CPUs {100 * sample['machine_busy']:.0f}% busy)")

    def run_wrk(self, addr: str) -> dict:
        a = self.a
        wrk = self.require("wrk")
        argv = [wrk, "-t", str(a.wrk_threads), "-c", str(a.rps_conns), "-d", f"{a.rps_seconds}s", "--latency",
                "--timeout", "10s", f"http://{addr}/small"]
        try:
            cp = subprocess.run(argv, capture_output=True, text=True, timeout=a.rps_seconds + 60)
        except subprocess.TimeoutExpired:
            raise BenchError("wrk did not finish")
        out = cp.stdout
        if cp.returncode != 0:
            raise BenchError(f"wrk failed: {cp.stderr.strip()[-300:]}")

        def ms(text: str) -> float:
            m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
            if not m:
                raise BenchError(f"wrk: cannot read latency {text!r}")
            v = float(m.group(1))
            return v * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]

        pct = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
        rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
        secs = re.search(r"requests in ([\d.]+)(ms|s|m),", out)
        if not rps or "50" not in pct or "99" not in pct:
            raise BenchError(f"wrk: unexpected output:\n{out[-800:]}")
        errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if (errs and any(int(x) for x in errs.groups())) or non2xx:
            raise BenchError(f"wrk reported errors:\n{out[-600:]}")
        seconds = float(secs.group(1)) * {"ms": 1e-3, "s": 1.0, "m": 60.0}[secs.group(2)] if secs else a.rps_seconds
        return {"rps": float(rps.group(1)), "p50_ms": ms(pct["50"]), "p99_ms": ms(pct["99"]), "seconds": seconds}

    def measure_memory(self, key: str) -> None:
        """A fresh client: RSS idle, with N idle streams, and after they close, over several rounds."""
        a = self.a
        p = PATH_CLASSES[key](self)
        try:
            log(f"memory: fresh {PATH_LABELS[key]} client, {a.idle_streams} idle streams x {a.idle_rounds} rounds")
            p.start()
            pid = p.client_pid()
            base_active = self.server_stats()["active"]
            http_get_small(p.addr, "/small")  # one stream through, so start-up allocations are done
            self.wait_active(base_active, 10)
            time.sleep(0.3)
            idle = mem_kib(pid)["VmRSS"]
            rounds = []
            for r in range(a.idle_rounds):
                holder = subprocess.Popen([self.tool, "idle", p.addr, "--conns", str(a.idle_streams), "--timeout",
                                           "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=self.child_env, start_new_session=True)
                try:
                    line = self._read_line(holder, 120)
                    ready = json.loads(line) if line.startswith("{") else {}
                    if not ready.get("ok"):
                        raise BenchError(f"idle streams: {line or holder.stderr.read().decode(errors='replace')}")
                    self.wait_active(base_active + a.idle_streams, 20, at_least=True)
                    time.sleep(0.5)
                    held = mem_kib(pid)
                    holder.stdin.write(b"\n")
                    holder.stdin.flush()
                    holder.wait(30)
                finally:
                    if holder.poll() is None:
                        os.killpg(holder.pid, signal.SIGKILL)
                        holder.wait()
                self.wait_active(base_active, 30)
                time.sleep(0.5)
                after = mem_kib(pid)["VmRSS"]
                rounds.append({"rss_held_kib": held["VmRSS"], "hwm_kib": held["VmHWM"], "rss_after_kib": after})
                log(f"  round {r + 1}: idle {idle} KiB, with streams {held['VmRSS']} KiB "
                    f"(peak {held['VmHWM']} KiB), after close {after} KiB")
            # Per stream: the first round on the fresh client; later rounds
            # show whether memory comes back (growth).
            self.record("memory", key, {
                "rss_idle_kib": idle,
                "bytes_per_stream": (rounds[0]["rss_held_kib"] - idle) * 1024 / a.idle_streams,
                # The same in the last round: freed buffers stay resident, and
                # each round touches pages the earlier ones did not.
                "bytes_per_stream_last": (rounds[-1]["rss_held_kib"] - idle) * 1024 / a.idle_streams,
                "peak_rss_kib": max(x["hwm_kib"] for x in rounds),
                "growth_kib": rounds[-1]["rss_after_kib"] - rounds[0]["rss_after_kib"],
                "rounds": rounds,
            })
        except (BenchError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
            self.fail(f"memory, {PATH_LABELS[key]}: {e}{p.diagnose()}")
        finally:
            p.stop()

    def _read_line(self, popen: subprocess.Popen, timeout: float) -> str:
        box: list[bytes] = []
        t = threading.Thread(target=lambda: box.append(popen.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not box:
            raise BenchError(f"no answer within {timeout:.0f} s")
        return box[0].decode("utf-8", "replace").strip()

    def wait_active(self, n: int, timeout: float, at_least: bool = False) -> None:
        deadline = time.monotonic() + timeout
        while True:
            active = self.server_stats()["active"]
            if (active >= n) if at_least else (active <= n):
                return
            if time.monotonic() > deadline:
                raise BenchError(f"local service holds {active} connections, expected {'>=' if at_least else '<='}"
                                 f" {n} after {timeout:.0f} s")
            time.sleep(0.05)

    # -- the whole run --
    def run(self) -> int:
        a = self.a
        self.loadgen = a.loadgen
        if self.loadgen == "auto":
            self.loadgen = "wrk" if shutil.which("wrk") and not a.only_velmorix else "builtin"
        for exe in (self.tool, self.velmorix, self.gateway):
            if not (exe and os.access(exe, os.X_OK)):
                raise BenchError(f"not an executable: {exe} (build the targets velmorix, velmorix-test-gateway and "
                                 f"vx-bench-tool first)")
        st = subprocess.run([self.tool, "selftest"], capture_output=True, timeout=60)
        if st.returncode != 0:
            raise BenchError("vx-bench-tool selftest failed: the payload check itself is broken")
        self.start_server()
        keys = a.paths
        cases = a.cases
        paths = self.start_paths(keys)
        if "velmorix" in keys and "velmorix" not in paths:
            return self.finish(paths)

        per_conc = max(1, a.concurrent_bytes // a.concurrency)
        plan = []
        if "download" in cases:
            plan.append(("download", "get", a.bulk_bytes, 1))
        if "upload" in cases:
            plan.append(("upload", "put", a.bulk_bytes, 1))
        if "concurrent" in cases:
            plan.append(("concurrent", "get", per_conc, a.concurrency))
        for case, mode, per_conn, conns in plan:
            log(f"case {case}: {conns} x {fmt_bytes(per_conn)}, {a.runs} run(s)")
            for _ in range(a.runs):
                for k in list(paths):
                    if self.revive(paths, k):
                        self.measure_transfer(case, paths[k], mode, per_conn, conns)
        if "rps" in cases:
            log(f"case rps: {a.rps_conns} connections, {a.rps_seconds} s, {self.loadgen}, {a.runs} run(s)")
            for _ in range(a.runs):
                for k in list(paths):
                    if self.revive(paths, k):
                        self.measure_rps(paths[k])
        for p in paths.values():
            p.stop()
        if "memory" in cases:
            for _ in range(min(a.runs, 3)):
                for k in ("ssh", "velmorix"):
                    if k in paths:
                        self.measure_memory(k)
        return self.finish(paths)

    def finish(self, paths) -> int:
        for p in paths.values():
            p.stop()
        if self.server:
            self.server.stop()
        report = Report(self)
        print(report.render(markdown=self.a.markdown), flush=True)
        if self.a.json:
            with open(self.a.json, "w") as f:
                json.dump({"machine": machine_info(), "args": vars(self.a), "results": self.results,
                           "errors": self.errors, "rows": report.rows}, f, indent=1, default=str)
        return 1 if self.errors else 0


def cpus_available() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def fmt_bytes(n: int) -> str:
    for unit, size in (("GiB", GiB), ("MiB", MiB), ("KiB", 1024)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} B"


def machine_info() -> dict:
    info = {"nproc": os.cpu_count(), "usable": cpus_available(), "kernel": platform.release(), "python": platform.python_version()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        info["load"] = os.getloadavg()
    except OSError:
        pass
    return info


# ---------------------------------------------------------------------------
# The table


class Report:
    def __init__(self, bench: Bench):
        self.b = bench
        self.rows: list[dict] = []
        self.build()

    def med(self, case: str, path: str, field: str) -> Optional[float]:
        xs = [s[field] for s in self.b.results.get(case, {}).get(path, []) if s.get(field) is not None]
        return median(xs)

    def build(self) -> None:
        a = self.b.a
        conc = f"{a.concurrency} downloads x {fmt_bytes(max(1, a.concurrent_bytes // a.concurrency))}"
        for case, title in (("download", f"1 download {fmt_bytes(a.bulk_bytes)}, MiB/s"),
                            ("upload", f"2 upload {fmt_bytes(a.bulk_bytes)}, MiB/s"),
                            ("concurrent", f"3 {conc}, MiB/s")):
            if case not in a.cases:
                continue
            v = {k: self.med(case, k, "mib_s") for k in ALL_PATHS}
            # All streams share one gateway connection: the ceiling is what one
            # loopback connection carries, the direct single download.
            single = self.med("download", "direct", "mib_s")
            met = None
            if case == "concurrent":
                # Many streams are never slower than one.
                target = ">= 2x ssh, >= vx download"
                one = self.med("download", "velmorix", "mib_s")
                if None not in (v["velmorix"], v["ssh"], one):
                    met = v["velmorix"] >= 2 * v["ssh"] and v["velmorix"] >= one
            else:
                target = ">= 2x ssh, >= 70% direct download"
                if None not in (v["velmorix"], v["ssh"], single):
                    met = v["velmorix"] >= 2 * v["ssh"] and v["velmorix"] >= 0.7 * single
            self.rows.append({"case": title, "values": v, "higher_better": True, "target": target, "met": met})
        if "rps" in a.cases:
            v = {k: self.med("rps", k, "rps") for k in ALL_PATHS}
            p50 = {k: self.med("rps", k, "p50_ms") for k in ALL_PATHS}
            p99 = {k: self.med("rps", k, "p99_ms") for k in ALL_PATHS}
            met = None
            if v.get("velmorix") is not None and v.get("ssh") is not None:
                met = v["velmorix"] >= 2 * v["ssh"]
                # socat's relays are the bar for a request when they ran.
                if v.get("socat") is not None:
                    met = met and v["velmorix"] >= v["socat"]
            self.rows.append({"case": f"4 requests/s, {a.rps_conns} conns", "values": v, "higher_better": True,
                              "target": ">= 2x ssh, >= socat x2", "met": met, "digits": 0})
            met = None
            target = "added <= ssh's"
            if None not in (p50.get("velmorix"), p50.get("ssh"), p50.get("direct")):
                added_v = p50["velmorix"] - p50["direct"]
                added_s = p50["ssh"] - p50["direct"]
                met = added_v <= added_s
                target = f"added {added_v:+.3f} vs ssh {added_s:+.3f}"
            self.rows.append({"case": "4 p50 latency, ms", "values": p50, "higher_better": False,
                              "target": target, "met": met, "digits": 3})
            met = None if p99.get("velmorix") is None else p99["velmorix"] < 5.0
            self.rows.append({"case": "4 p99 latency, ms", "values": p99, "higher_better": False,
                              "target": "< 5 ms", "met": met, "digits": 3})
        for case, title in (("download", "5 client CPU s/GiB, download"), ("upload", "5 client CPU s/GiB, upload"),
                            ("concurrent", "5 client CPU s/GiB, concurrent")):
            if case not in a.cases:
                continue
            v = {k: self.med(case, k, "client_cpu_s_per_gib") for k in ("ssh", "velmorix")}
            met = None
            if v["velmorix"] is not None and v["ssh"] is not None:
                met = v["velmorix"] < v["ssh"]
            self.rows.append({"case": title, "values": v, "higher_better": False, "target": "< ssh", "met": met,
                              "digits": 2})
            both = {k: (None if None in (self.med(case, k, "client_cpu_s_per_gib"), self.med(case, k, "peer_cpu_s_per_gib"))
                        else self.med(case, k, "client_cpu_s_per_gib") + self.med(case, k, "peer_cpu_s_per_gib"))
                    for k in ("ssh", "velmorix")}
            met = None
            if both["velmorix"] is not None and both["ssh"] is not None:
                met = both["velmorix"] < both["ssh"]
            self.rows.append({"case": title.replace("client CPU", "client + far side CPU"), "values": both,
                              "higher_better": False, "target": "< ssh + sshd", "met": met, "digits": 2})
        if "rps" in a.cases:
            # The ssh side's CPU: where the one-thread client stood was 0.85x it.
            v = {k: self.med("rps", k, "client_cpu_us_per_req") for k in ("ssh", "velmorix")}
            met = None
            if v["velmorix"] is not None and v["ssh"] is not None:
                met = v["velmorix"] <= 0.85 * v["ssh"]
            self.rows.append({"case": "5 client CPU us/request", "values": v, "higher_better": False,
                              "target": "<= 0.85x ssh", "met": met, "digits": 1})
            both = {k: (None if None in (self.med("rps", k, "client_cpu_us_per_req"), self.med("rps", k, "peer_cpu_us_per_req"))
                        else self.med("rps", k, "client_cpu_us_per_req") + self.med("rps", k, "peer_cpu_us_per_req"))
                    for k in ("ssh", "velmorix")}
            met = None
            if both["velmorix"] is not None and both["ssh"] is not None:
                met = both["velmorix"] <= both["ssh"]
            self.rows.append({"case": "5 client + far side CPU us/request", "values": both, "higher_better": False,
                              "target": "<= ssh + sshd", "met": met, "digits": 1})
        if "memory" in a.cases:
            per = {k: self.med("memory", k, "bytes_per_stream") for k in ("ssh", "velmorix")}
            met = None if per["velmorix"] is None else per["velmorix"] < 16 * 1024
            self.rows.append({"case": f"5 bytes per idle stream ({a.idle_streams}, fresh)", "values": per,
                              "higher_better": False, "target": "< 16384", "met": met, "digits": 0})
            if a.idle_rounds > 1:
                last = {k: self.med("memory", k, "bytes_per_stream_last") for k in ("ssh", "velmorix")}
                met = None if last["velmorix"] is None else last["velmorix"] < 16 * 1024
                self.rows.append({"case": f"5 bytes per idle stream (round {a.idle_rounds})", "values": last,
                                  "higher_better": False, "target": "< 16384", "met": met, "digits": 0})
            peak = {k: (lambda x: None if x is None else x / 1024)(self.med("memory", k, "peak_rss_kib"))
                    for k in ("ssh", "velmorix")}
            self.rows.append({"case": f"5 peak RSS, MiB ({a.idle_streams} idle)", "values": peak,
                              "higher_better": False, "target": "(reported)", "met": None, "digits": 1})
            growth = {k: self.med("memory", k, "growth_kib") for k in ("ssh", "velmorix")}
            met = None
            if growth["velmorix"] is not None and a.idle_rounds > 1:
                met = growth["velmorix"] < 1024
            self.rows.append({"case": f"5 RSS growth, KiB ({a.idle_rounds} rounds)", "values": growth,
                              "higher_better": False, "target": "< 1024 (no leak)", "met": met, "digits": 0})

    def render(self, markdown: bool = False) -> str:
        a = self.b.a
        m = machine_info()
        head = (f"velmorix tunnel benchmark: {m['nproc']} CPUs, {m['usable']} usable ({m.get('cpu', '?')}), Linux {m['kernel']}, "
                f"load {m.get('load', (0, 0, 0))[0]:.1f}; runs={a.runs} (medians), "
                f"loadgen={getattr(self.b, 'loadgen', a.loadgen)}"
                + (f", ssh cipher {self.b._cipher}" if self.b._cipher else ""))
        cols = ["case"] + [PATH_LABELS[k] for k in ALL_PATHS] + ["vx/direct", "vx/ssh", "vx/socat", "target", "met"]
        table = []
        for r in self.rows:
            d = r.get("digits", 1)
            v = r["values"]

            def cell(k):
                x = v.get(k)
                return "-" if x is None else f"{x:,.{d}f}"

            def ratio(k):
                x, y = v.get("velmorix"), v.get(k)
                if x is None or y is None or y <= 0:
                    return "-"
                return f"{x / y:.2f}x"

            met = {True: "yes", False: "NO", None: "-"}[r["met"]]
            table.append([r["case"]] + [cell(k) for k in ALL_PATHS] + [ratio("direct"), ratio("ssh"),
                                                                        ratio("socat"), r["target"], met])
        if markdown:
            lines = [head, "", "| " + " | ".join(cols) + " |", "|" + "---|" * len(cols)]
            lines += ["| " + " | ".join(row) + " |" for row in table]
        else:
            widths = [max(len(str(x)) for x in col) for col in zip(cols, *table)]
            fmt = lambda row: "  ".join(str(x).ljust(w) if i in (0, len(row) - 2) else str(x).rjust(w)
                                        for i, (x, w) in enumerate(zip(row, widths)))
            lines = [head, fmt(cols), "  ".join("-" * w for w in widths)] + [fmt(row) for row in table]
        diag = self.diagnostics()
        if diag:
            lines += ["", "far side CPU s/GiB (gateway / sshd / socat relays; diagnostics): " + diag]
        busy = self.busy_lines()
        if busy:
            lines += ["", f"CPUs kept busy (median CPU seconds per second; {cpus_available()} CPUs available; "
                          "a single-threaded party near 1.0 is bound by itself; usable CPUs near 100% busy "
                          "(counting other work on them) means the run is bound by the machine):"] + busy
        judged = [r for r in self.rows if r["met"] is not None]
        if judged:
            lines += ["", f"targets met: {sum(1 for r in judged if r['met'])} of {len(judged)}"]
        if self.b.errors:
            lines += ["", "errors:"] + [f"  - {e}" for e in self.b.errors]
        return "\n".join(lines)

    def busy_lines(self) -> list[str]:
        out = []
        for case in ("download", "upload", "concurrent", "rps"):
            for k in ALL_PATHS:
                samples = [s["busy"] for s in self.b.results.get(case, {}).get(k, []) if "busy" in s]
                if not samples:
                    continue
                parties = {}
                for s in samples:
                    for name, v in s.items():
                        parties.setdefault(name, []).append(v)
                med = {name: statistics.median(v) for name, v in parties.items()}
                top = max(med, key=med.get)
                whole = median([s["machine_busy"] for s in self.b.results[case][k] if "machine_busy" in s])
                out.append(f"  {case:<10} {PATH_LABELS[k]:<9} " + ", ".join(f"{n} {v:.2f}" for n, v in med.items())
                           + f"; sum {sum(med.values()):.2f}; busiest: {top}"
                           + ("" if whole is None else f"; usable CPUs {100 * whole:.0f}% busy (all work)"))
        return out

    def diagnostics(self) -> str:
        parts = []
        for case in ("download", "upload", "concurrent"):
            vals = []
            for k in ("socat", "ssh", "velmorix"):
                x = self.med(case, k, "peer_cpu_s_per_gib")
                if x is not None:
                    vals.append(f"{PATH_LABELS[k]} {x:.2f}")
            if vals:
                parts.append(f"{case}: " + ", ".join(vals))
        return "; ".join(parts)


# ---------------------------------------------------------------------------


def size_arg(text: str) -> int:
    m = re.fullmatch(r"(\d+)\s*([KMG]i?B?|[kmg])?", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (e.g. 64M, 1G)")
    mult = {"k": 1 << 10, "m": MiB, "g": GiB}.get((m.group(2) or " ")[0].lower(), 1)
    return int(m.group(1)) * mult


def main(argv=None) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.normpath(os.path.join(here, "..", "..", "build", "bench"))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--build-dir", default=build, help="build tree with the three programs (default: %(default)s)")
    ap.add_argument("--velmorix", help="the velmorix executable (default: from --build-dir)")
    ap.add_argument("--gateway", help="the velmorix-test-gateway executable (default: from --build-dir)")
    ap.add_argument("--tool", help="the vx-bench-tool executable (default: from --build-dir)")
    ap.add_argument("--runs", type=int, default=5, help="runs per figure; the median is shown (default: %(default)s)")
    ap.add_argument("--bulk-bytes", type=size_arg, default=GiB, help="bytes of cases 1 and 2 (default: 1G)")
    ap.add_argument("--concurrency", type=int, default=64, help="visitors of case 3 (default: %(default)s)")
    # 64 MiB a visitor: with 16 MiB each (one stream window) a run lasted half
    # a second and mostly measured 64 streams starting and ending.
    ap.add_argument("--concurrent-bytes", type=size_arg, default=4 * GiB,
                    help="bytes of case 3, shared by its visitors (default: 4G)")
    ap.add_argument("--rps-conns", type=int, default=64, help="connections of case 4 (default: %(default)s)")
    ap.add_argument("--rps-seconds", type=int, default=5, help="seconds per run of case 4 (default: %(default)s)")
    ap.add_argument("--wrk-threads", type=int, default=4, help="wrk threads (default: %(default)s)")
    ap.add_argument("--loadgen", choices=["auto", "wrk", "builtin"], default="auto",
                    help="load generator of case 4 (auto: wrk when installed)")
    ap.add_argument("--idle-streams", type=int, default=1000, help="idle streams of case 5 (default: %(default)s)")
    ap.add_argument("--idle-rounds", type=int, default=3, help="rounds of idle streams (default: %(default)s)")
    # Four: the connection's reads on one and its visitors spread over three.
    # With two, every visitor of the one connection shared one thread, which
    # then bound the 64 downloads.
    ap.add_argument("--gateway-io-threads", type=int, default=4,
                    help="I/O threads of the test gateway's client connection: it stands for a server with many "
                         "cores and must not be what limits a case (default: %(default)s)")
    ap.add_argument("--gateway-args", default="",
                    help="extra options for the test gateway, e.g. --gateway-args=--quiet (default: none)")
    ap.add_argument("--ssh-cipher", help="ssh cipher (default: the fastest offered, aes128-gcm@openssh.com)")
    ap.add_argument("--paths", default=",".join(ALL_PATHS), help="paths to compare (default: %(default)s)")
    ap.add_argument("--cases", default="download,upload,concurrent,rps,memory",
                    help="cases to run (default: %(default)s)")
    ap.add_argument("--quick", action="store_true", help="small sizes and one run: a smoke check")
    ap.add_argument("--only-velmorix", action="store_true",
                    help="only the direct path and velmorix, built-in load generator (no ssh, socat or wrk)")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--json", help="also write every sample to this JSON file")
    ap.add_argument("--keep-temp", action="store_true", help="keep the temporary folder (logs, keys)")
    a = ap.parse_args(argv)

    if a.quick:
        a.runs = 1
        a.bulk_bytes = min(a.bulk_bytes, 32 * MiB)
        a.concurrent_bytes = min(a.concurrent_bytes, 32 * MiB)
        a.rps_seconds = min(a.rps_seconds, 1)
        a.idle_streams = min(a.idle_streams, 100)
        a.idle_rounds = min(a.idle_rounds, 2)
    if a.only_velmorix:
        a.paths = "direct,velmorix"
        if a.loadgen == "auto":
            a.loadgen = "builtin"
    a.paths = [p.strip() for p in a.paths.split(",") if p.strip()]
    a.cases = [c.strip() for c in a.cases.split(",") if c.strip()]
    for p in a.paths:
        if p not in ALL_PATHS:
            ap.error(f"unknown path {p!r} (choose from {', '.join(ALL_PATHS)})")
    for c in a.cases:
        if c not in ("download", "upload", "concurrent", "rps", "memory"):
            ap.error(f"unknown case {c!r}")
    if a.runs < 1 or a.concurrency < 1 or a.rps_conns < 1 or a.idle_streams < 1 or a.idle_rounds < 1:
        ap.error("counts must be at least 1")
    a.velmorix = a.velmorix or os.path.join(a.build_dir, "orvelline-client", "velmorix")
    a.gateway = a.gateway or os.path.join(a.build_dir, "tools", "test_gateway", "velmorix-test-gateway")
    a.tool = a.tool or os.path.join(a.build_dir, "bench", "tunnel", "vx-bench-tool")

    # A thousand idle streams need a few thousand descriptors in each process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    bench = Bench(a)
    try:
        return bench.run()
    except BenchError as e:
        log(f"ERROR {e}")
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        Proc.stop_all()
        if a.keep_temp:
            log(f"temporary files kept in {bench.tmp}")
        else:
            shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
