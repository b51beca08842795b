"""The tunnel benchmark's parties as processes: starting and stopping them,
their CPU time and memory from /proc, free ports, the machine it runs on."""

from __future__ import annotations

import json
import os
import platform
import resource
import signal
import socket
import subprocess
import sys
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


def _stat_fields(pid: int, tid: Optional[int] = None) -> list[str]:
    """The stat fields of a process (or of one of its threads), from "state" on (field 3)."""
    with open(f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat") as f:
        s = f.read()
    return s[s.rindex(")") + 2:].split()


def cpu_seconds(pid: int) -> float:
    """utime + stime of one process."""
    f = _stat_fields(pid)
    return (int(f[11]) + int(f[12])) / CLK_TCK


def cpu_split(pid: int) -> tuple[float, float]:
    """(utime, stime) of one process."""
    f = _stat_fields(pid)
    return int(f[11]) / CLK_TCK, int(f[12]) / CLK_TCK


def tree_pids(root: int) -> list[int]:
    """A process and its live descendants, the process first."""
    children: dict[int, list[int]] = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(int(name))[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out = []
    stack = [root]
    while stack:
        pid = stack.pop()
        out.append(pid)
        stack.extend(children.get(pid, []))
    return out


def tree_cpu_seconds(root: int) -> float:
    """CPU of a process, its live descendants and its reaped children."""
    total = 0.0
    for i, pid in enumerate(tree_pids(root)):
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        total += (int(f[11]) + int(f[12])) / CLK_TCK
        if i == 0:
            total += (int(f[13]) + int(f[14])) / CLK_TCK  # cutime + cstime: children already reaped
    return total


def _thread_cpu(pids: list[int]) -> dict[tuple[int, int], float]:
    """utime + stime of every thread of these processes, by (pid, tid)."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                f = _stat_fields(pid, int(tid))
            except OSError:
                continue
            out[(pid, int(tid))] = (int(f[11]) + int(f[12])) / CLK_TCK
    return out


class ThreadWatch:
    """The busiest thread of each party over a run (the process trees of its
    roots): a party with a thread near 1.0 CPU is bound by that thread,
    however many others it has. Only for parties whose threads outlive the
    run's connections: a thread that has ended is not counted."""

    def __init__(self, parties: dict[str, list[int]]):
        self.parties = {name: roots for name, roots in parties.items() if roots}
        self.before = {name: self._read(roots) for name, roots in self.parties.items()}

    @staticmethod
    def _read(roots: list[int]) -> dict[tuple[int, int], float]:
        return _thread_cpu([pid for root in roots for pid in tree_pids(root)])

    def shares(self, wall: float) -> dict[str, float]:
        out = {}
        for name, roots in self.parties.items():
            before = self.before[name]
            deltas = [v - before.get(k, 0.0) for k, v in self._read(roots).items()]
            if deltas:
                out[name] = max(deltas) / wall
        return out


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
