"""Forwarded-port path through the tunnel against a direct TLS path to the same daemon.

    TESSALINE_BIN=build/.../tessaline /usr/bin/python3 bench/tunnel_bench.py [--seconds S]
        [--perf FILE] [--peer native|python]

The program is signed in and connected inside the end-to-end world of
tests/e2e (TunnelEnv); the daemon's namespace also gets a veth pair to the
program's namespace, so the same daemon (bench_server.py) is reached
    tunnel: client -> 127.0.0.1:45876 -> tessaline -> MASQUE stand-in -> TUN -> daemon
    direct: client -> TLS over veth -> daemon
Prints a table with tunnel/direct ratios, CPU seconds per GiB of the program
and of the MASQUE stand-in, and the program's peak RSS. Needs root.

The MASQUE stand-in is the native peer (target tessaline-bench-peer, built
from bench/masque_peer) unless --peer python picks the tests' Python fixture,
which is too slow to keep up with the program.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import signin_env  # noqa: E402
import tunnel_env  # noqa: E402

PYTHON = signin_env.PYTHON
PROG_SIDE = "10.201.0.1"
DAEMON_SIDE = "10.201.0.2"
DIRECT_PORT = 45443
TICK = os.sysconf("SC_CLK_TCK")
GiB = float(1 << 30)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return None


class Bench:
    def __init__(self, env, prog, ca, seconds):
        self.env = env
        self.prog = prog
        self.ca = ca
        self.seconds = seconds
        self.pids = {"tessaline": prog.proc.pid, "masque": env.masque_proc.pid}

    def path_job(self, path):
        if path == "tunnel":
            return {"host": "127.0.0.1", "port": 45876, "tls_ca": None}
        return {"host": DAEMON_SIDE, "port": DIRECT_PORT, "tls_ca": self.ca}

    def client(self, job):
        r = self.env.ns.run([PYTHON, os.path.join(HERE, "bench_client.py"), json.dumps(job)],
                            timeout=120)
        if r.returncode != 0:
            raise RuntimeError("bench_client failed: %s%s" % (r.stdout, r.stderr))
        return json.loads(r.stdout.splitlines()[-1])

    def measured(self, job):
        """Runs a job; adds CPU seconds the program and the stand-in spent on it."""
        before = {k: cpu_seconds(p) for k, p in self.pids.items()}
        r = self.client(job)
        for k, p in self.pids.items():
            r["cpu_" + k] = cpu_seconds(p) - before[k]
        return r

    def hold(self, conns):
        job = dict(self.path_job("tunnel"), do="hold", conns=conns)
        p = subprocess.Popen(self.env.ns.cmd([PYTHON, os.path.join(HERE, "bench_client.py"),
                                              json.dumps(job)]),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            if not line:
                raise RuntimeError("the hold client ended early")
            opened = json.loads(line)["open"]
            hwm = proc_status(self.pids["tessaline"], "VmHWM")
            rss = proc_status(self.pids["tessaline"], "VmRSS")
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return opened, hwm, rss


PEER_TARGET = "tessaline-bench-peer"
# What perf stat counts on the program during the recorded upload: the
# syscalls a packet can cost, one by one, so a change shows where it saves.
PERF_EVENTS = ["task-clock", "context-switches", "raw_syscalls:sys_enter"] + [
    "syscalls:sys_enter_" + name
    for name in ("sendto", "recvfrom", "epoll_wait", "epoll_ctl", "futex", "read", "write")]


def native_peer_path():
    build = os.environ.get("TESSALINE_BUILD") or os.path.dirname(os.path.abspath(harness.BIN))
    return os.path.abspath(os.path.join(build, "bench", PEER_TARGET))


class NativePeerEnv(tunnel_env.TunnelEnv):
    """The tunnel world with the native MASQUE peer in place of masque_h2.py."""

    def __init__(self, peer_bin, **kw):
        super().__init__(**kw)
        self.peer_bin = peer_bin

    def start_masque(self, extra=()):
        argv = [self.peer_bin, "--listen", tunnel_env.MASQUE_ADDR, "--port", "443",
                "--server-key", os.path.join(self.root, "masque-private.pem"),
                "--netns", self.daemon_ns, "--tunnel-address", tunnel_env.TUNNEL_ADDRESS,
                "--target", signin_env.TARGET] + self.masque_args + list(extra)
        self.masque_proc = self.ns.popen(argv, env=self._fixture_env())
        self.masque_info = signin_env._read_ready_line(self.masque_proc, "the native MASQUE peer")


def setup_veth(env):
    tag = "%d" % (os.getpid() % 100000)
    a, b = "tbp" + tag, "tbd" + tag
    subprocess.run(["ip", "link", "add", a, "netns", env.ns.name, "type", "veth", "peer",
                    "name", b, "netns", env.daemon_ns], check=True)
    for ns, dev, addr in ((env.ns.name, a, PROG_SIDE), (env.daemon_ns, b, DAEMON_SIDE)):
        for cmd in (["ip", "addr", "add", addr + "/30", "dev", dev],
                    ["ip", "link", "set", dev, "up"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)


def fmt_rate(r):
    return "%.1f MB/s" % r["mbps"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=4.0, help="length of each bulk run")
    ap.add_argument("--rounds", type=int, default=2000, help="round trips of the latency test")
    ap.add_argument("--perf", help="also record the program with perf during a tunnel upload "
                    "(perf.data written to this path)")
    ap.add_argument("--json", help="write the raw results here")
    ap.add_argument("--peer", choices=["native", "python"], default="native",
                    help="the MASQUE stand-in: the native peer (default) or masque_h2.py")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the benchmark needs root (network namespaces)")
    if not harness.BIN or not os.path.exists(harness.BIN):
        raise SystemExit("TESSALINE_BIN does not name the built binary")

    if args.peer == "native":
        peer_bin = native_peer_path()
        if not os.access(peer_bin, os.X_OK):
            raise SystemExit("no native MASQUE peer at %s: build the %s target "
                             "(or pass --peer python)" % (peer_bin, PEER_TARGET))
        env = NativePeerEnv(peer_bin, masque_args=["--no-echo"])
        peer = "native (%s)" % peer_bin
    else:
        env = tunnel_env.TunnelEnv(masque_args=["--no-echo"])
        peer = "python (tests/fixtures/masque_h2.py)"
    env.__enter__()
    try:
        setup_veth(env)
        server = subprocess.Popen(
            ["ip", "netns", "exec", env.daemon_ns, PYTHON, os.path.join(HERE, "bench_server.py"),
             "--tunnel-addr", signin_env.TARGET, "--direct-addr", DAEMON_SIDE,
             "--direct-port", str(DIRECT_PORT), "--ca-dir", os.path.join(env.root, "bench-ca")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        env.ns.procs.append(server)
        ca = signin_env._read_ready_line(server, "the benchmark daemon")["ca"]

        prog = env.start_program()
        env.sign_in(prog)
        env.wait_connected(prog)
        b = Bench(env, prog, ca, args.seconds)
        time.sleep(1)
        results = {"peer": peer,
                   "idle_hwm_kb": proc_status(b.pids["tessaline"], "VmHWM"),
                   "idle_rss_kb": proc_status(b.pids["tessaline"], "VmRSS")}
        opened, hwm, rss = b.hold(200)
        results.update(hold_conns=opened, hold_hwm_kb=hwm, hold_rss_kb=rss)

        for path in ("tunnel", "direct"):
            base = b.path_job(path)
            for name, do, conns in (("up1", "up", 1), ("down1", "down", 1),
                                    ("up8", "up", 8), ("down8", "down", 8)):
                results[path + "_" + name] = b.measured(
                    dict(base, do=do, conns=conns, seconds=args.seconds))
            results[path + "_rtt"] = b.client(dict(base, do="rtt", rounds=args.rounds, size=64))

        if args.perf:
            rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-g", "-o", args.perf,
                                    "-p", str(b.pids["tessaline"])],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            stat = subprocess.Popen(["perf", "stat", "-x", ",", "-e",
                                     ",".join(PERF_EVENTS),
                                     "-p", str(b.pids["tessaline"])],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            results["perf_up1"] = b.measured(dict(b.path_job("tunnel"), do="up", conns=1,
                                                  seconds=args.seconds))
            for p in (rec, stat):
                p.send_signal(2)
            rec.wait(timeout=60)
            results["perf_stat"] = stat.communicate(timeout=60)[1]
        results["final_hwm_kb"] = proc_status(b.pids["tessaline"], "VmHWM")
        prog.check_running()
    finally:
        env.close()

    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    report(results)


def report(r):
    print("MASQUE stand-in: %s" % r.get("peer", "not recorded"))
    print()
    if "perf_stat" in r:
        up = r["perf_up1"]
        print("perf during a 1-connection tunnel upload of %.1f MB (%.1f MB/s):" % (
            up["bytes"] / 1e6, up["mbps"]))
        for line in r["perf_stat"].splitlines():
            f = line.split(",")
            if len(f) > 2 and f[0].strip() and not line.startswith("#"):
                print("  %-28s %s  (%.1f per 1240-byte packet)" % (
                    f[2], f[0], float(f[0]) / (up["bytes"] / 1240.0)))
        print()
    rows = [("bulk up, 1 conn", "up1"), ("bulk down, 1 conn", "down1"),
            ("bulk up, 8 conns", "up8"), ("bulk down, 8 conns", "down8")]
    print("%-22s %14s %14s %8s" % ("", "tunnel", "direct", "ratio"))
    for label, key in rows:
        t, d = r["tunnel_" + key], r["direct_" + key]
        print("%-22s %14s %14s %8.3f" % (label, fmt_rate(t), fmt_rate(d), t["mbps"] / d["mbps"]))
    for label, key in (("rtt median", "median_us"), ("rtt p99", "p99_us")):
        t, d = r["tunnel_rtt"][key], r["direct_rtt"][key]
        print("%-22s %11.0f us %11.0f us %8.2f" % (label, t, d, t / d))
    print("%-22s %11d kB %14s" % ("RSS peak, idle", r["idle_hwm_kb"], "n/a"))
    print("%-22s %11d kB %14s   (%d open, VmRSS %d kB)" % (
        "RSS peak, 200 conns", r["hold_hwm_kb"], "n/a", r["hold_conns"], r["hold_rss_kb"]))
    print("%-22s %11d kB" % ("RSS peak, end of run", r["final_hwm_kb"]))
    print()
    print("CPU seconds per GiB moved through the tunnel (2 cores in all):")
    print("%-22s %14s %14s" % ("", "tessaline", "MASQUE stand-in"))
    for label, key in rows:
        t = r["tunnel_" + key]
        gib = t["bytes"] / GiB
        print("%-22s %14.2f %14.2f   (%.1f s wall: %.0f%% / %.0f%% of one core)" % (
            label, t["cpu_tessaline"] / gib, t["cpu_masque"] / gib, t["seconds"],
            100 * t["cpu_tessaline"] / t["seconds"], 100 * t["cpu_masque"] / t["seconds"]))


if __name__ == "__main__":
    main()
