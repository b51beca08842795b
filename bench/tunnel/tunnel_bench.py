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

Beside this file (the cases and the command line): bench_procs.py (the
parties' processes, CPU and memory readings), bench_paths.py (the paths),
bench_report.py (the table).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Optional

from bench_procs import (
    MiB, GiB, PATH_LABELS, ALL_PATHS, BenchError, log, Proc, run_json,
    cpu_seconds, cpu_split, tree_cpu_seconds, children_cpu_seconds, cpu_set_times, machine_busy, mem_kib,
    ThreadWatch,
    http_get_small, fmt_bytes, machine_info,
)
from bench_paths import Path, PATH_CLASSES
from bench_report import Report


# ---------------------------------------------------------------------------
# The benchmark


def thread_note(sample: dict) -> str:
    """The busiest thread of each party watched, for the progress lines."""
    t = sample.get("busiest_thread") or {}
    return ("  busiest thread: " + ", ".join(f"{k} {v:.2f}" for k, v in t.items())) if t else ""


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
        threads = ThreadWatch({"client": [pids["client"]] if pids["client"] else [],
                               "far side": peer if p.far_side_threads_last else []})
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
        sample["busiest_thread"] = threads.shares(wall)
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
            + thread_note(sample)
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
        threads = ThreadWatch({"client": [pid] if pid else [], "far side": peer if p.far_side_threads_last else []})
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
        sample["busiest_thread"] = threads.shares(wall)
        sample["machine_busy"] = machine_busy(m0)
        self.record("rps", p.key, sample)
        log(f"  rps        {PATH_LABELS[p.key]:<9} {r['rps']:9.0f} req/s  p50 {r['p50_ms']:.3f} ms  "
            f"p99 {r['p99_ms']:.3f} ms"
            + (f"  client {sample['client_cpu_us_per_req']:.1f} us/req" if pid else "")
            + "  busy CPUs: " + ", ".join(f"{k} {v:.2f}" for k, v in busy.items())
            + thread_note(sample)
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
