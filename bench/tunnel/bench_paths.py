"""The tunnel benchmark's paths: how a visitor reaches the local service
(directly, through two socat relays, an ssh -R forward or velmorix), each set
up and torn down here."""

from __future__ import annotations

import getpass
import json
import os
import re
import shutil
import subprocess
from typing import Optional

from bench_procs import BenchError, Proc, free_port, wait_port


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

    # Whether the far side's threads (or processes) live as long as the path,
    # rather than one per visitor connection: only then does its busiest
    # thread tell what limits it.
    far_side_threads_last = True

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
    far_side_threads_last = False  # a relay process per connection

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
