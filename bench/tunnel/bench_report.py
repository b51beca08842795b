"""The tunnel benchmark's table: medians, ratios to the direct path and to
ssh -R, and the targets met or not."""

from __future__ import annotations

import statistics
from typing import Optional

from bench_procs import PATH_LABELS, ALL_PATHS, cpus_available, fmt_bytes, machine_info


# ---------------------------------------------------------------------------
# The table


def median(xs: list[float]) -> Optional[float]:
    return statistics.median(xs) if xs else None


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
                          "a party whose busiest thread is near 1.0 is bound by that thread; "
                          "usable CPUs near 100% busy (counting other work on them) means the run is bound by the "
                          "machine):"] + busy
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
                threads = {}
                for s in self.b.results[case][k]:
                    for name, v in s.get("busiest_thread", {}).items():
                        threads.setdefault(name, []).append(v)
                thread_med = {name: statistics.median(v) for name, v in threads.items()}
                out.append(f"  {case:<10} {PATH_LABELS[k]:<9} " + ", ".join(f"{n} {v:.2f}" for n, v in med.items())
                           + f"; sum {sum(med.values()):.2f}; busiest: {top}"
                           + ("" if not thread_med else "; busiest thread: "
                              + ", ".join(f"{n} {v:.2f}" for n, v in thread_med.items()))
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
