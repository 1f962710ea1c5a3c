"""Forwarded-port path through the tunnel against a direct TLS path to the same
daemon, at emulated round trips.

    TESSALINE_BIN=build/.../tessaline /usr/bin/python3 bench/tunnel_bench.py
        [--rtts 0,20,50] [--seconds S] [--rounds N] [--wakes N] [--json FILE]
        [--perf FILE] [--peer native|python] [--peer-bin FILE] [--delayline-bin FILE]
        [--direct delayline|veth] [--cpu-only N] [--modes h2,quic]

For each round trip a new end-to-end world of tests/e2e (TunnelEnv) is made
and the program is signed in and connected in it; the same daemon
(bench_server.py) is reached two ways:
    tunnel: client -> 127.0.0.1:45876 -> tessaline -> MASQUE peer -> TUN -> daemon
    direct: client -> TLS over the delay line (two TUN devices) -> daemon
The distance is emulated in user space, packet by packet: the MASQUE peer
(--rtt-ms) holds every tunnelled IP packet half the round trip on its way to
the daemon's TUN device and half on its way back, and the delay line
(tessaline-bench-delayline) does the same between the program's namespace
and the daemon's. So lwIP in the program and kernel TCP in the daemon's
namespace see the round trip on the tunnel path, and kernel TCP at both ends
on the direct path. The program's own TLS connection to the MASQUE peer
(loopback) is not delayed: a reconnect's handshake costs no round trips here.

Measured at each round trip: bulk upload and download with 1 and 8
connections, the round trip of a small echo, the time from the first SYN of
a forwarded connection made while the tunnel is idle to its first echoed
byte (the peer drops the session on SIGUSR1; the program goes idle and the
SYN wakes it), and the program's peak RSS (idle, 200 open forwarded
connections, 8 bulk connections; VmHWM reset through clear_refs before
each). At 0 ms also CPU seconds per GiB. Needs root.

Each round trip is measured in HTTP/2 mode (h2: TLS over TCP to the native
HTTP/2 peer) and in HTTP/3 mode (quic: the program started with -quic, QUIC
to tessaline-masque-h3 with the same --rtt-ms delay), and the summary gives
QUIC's ratios to HTTP/2 and to the direct path.

Binaries: the program is TESSALINE_BIN; the peers and the delay line are
--peer-bin / --quic-peer-bin / --delayline-bin, else TESSALINE_PEER_BIN /
TESSALINE_MASQUE_H3 / TESSALINE_DELAYLINE_BIN, else bench/ (and
tests/fixtures/masque_h3/) of TESSALINE_BUILD (or of the program's folder). --peer python
picks the tests' Python fixture, which is too slow to keep up with the
program and has no delay: round trip 0 only, no idle wake.
"""

import argparse
import json
import os
import select
import signal
import statistics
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
WIRE_MTU = 1500
WIRE_DEVS = ("tbwire0", "tbwire1")  # program's side, daemon's side
TUN_DEVICE = "tlmasque0"  # the stand-ins' device in the daemon's namespace
CONGESTION_CONTROL = "cubic"
TICK = os.sysconf("SC_CLK_TCK")
GiB = float(1 << 30)
IDLE_LINE = "Tunnel idle. Waiting for outbound activity before reconnecting..."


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


def reset_peak_rss(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # VmHWM starts again from VmRSS


class Bench:
    def __init__(self, env, prog, ca, seconds, events=None, wire=None):
        self.env = env
        self.prog = prog
        self.ca = ca
        self.seconds = seconds
        self.events = events  # the native peer's --events file
        self.pids = {"tessaline": prog.proc.pid, "masque": env.masque_proc.pid}
        if wire is not None:
            self.pids["wire"] = wire.pid

    def path_job(self, path):
        if path == "tunnel":
            return {"host": "127.0.0.1", "port": 45876, "tls_ca": None}
        return {"host": DAEMON_SIDE, "port": DIRECT_PORT, "tls_ca": self.ca}

    def client(self, job, timeout=120):
        r = self.env.ns.run([PYTHON, os.path.join(HERE, "bench_client.py"), json.dumps(job)],
                            timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("bench_client failed: %s%s" % (r.stdout, r.stderr))
        return json.loads(r.stdout.splitlines()[-1])

    def measured(self, job):
        """Runs a job; adds CPU seconds the program and the stand-ins spent on it."""
        before = {k: cpu_seconds(p) for k, p in self.pids.items()}
        r = self.client(job)
        for k, p in self.pids.items():
            r["cpu_" + k] = cpu_seconds(p) - before[k]
        return r

    def peak_during(self, fn):
        """fn's result and the program's peak RSS (kB) while it ran."""
        pid = self.pids["tessaline"]
        reset_peak_rss(pid)
        r = fn()
        return r, proc_status(pid, "VmHWM")

    def idle_peak(self, seconds=2.0):
        pid = self.pids["tessaline"]
        reset_peak_rss(pid)
        time.sleep(seconds)
        return proc_status(pid, "VmHWM"), proc_status(pid, "VmRSS")

    def hold(self, conns):
        job = dict(self.path_job("tunnel"), do="hold", conns=conns)
        pid = self.pids["tessaline"]
        reset_peak_rss(pid)
        p = subprocess.Popen(self.env.ns.cmd([PYTHON, os.path.join(HERE, "bench_client.py"),
                                              json.dumps(job)]),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            if not line:
                raise RuntimeError("the hold client ended early")
            opened = json.loads(line)["open"]
            time.sleep(1)  # the relays settle into their buffers
            hwm = proc_status(pid, "VmHWM")
            rss = proc_status(pid, "VmRSS")
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return opened, hwm, rss

    def peer_events(self, since):
        with open(self.events) as f:
            events = [json.loads(line) for line in f if line.strip()]
        return [e for e in events if e["t"] >= since]

    def peer_stats(self):
        if not self.events:
            return None
        since = time.monotonic()
        os.kill(self.pids["masque"], signal.SIGUSR2)
        got = harness.wait_for(lambda: [e for e in self.peer_events(since)
                                        if e["event"] == "stats"],
                               timeout=10, what="the MASQUE peer's counters")
        return got[0]

    def wake_once(self):
        """One first connection after the tunnel went idle; None when
        something else (the program's own probe) woke the tunnel first."""
        count = self.prog.log().count(IDLE_LINE)
        dropped = time.monotonic()
        os.kill(self.pids["masque"], signal.SIGUSR1)
        harness.wait_for(lambda: self.prog.log().count(IDLE_LINE) > count, timeout=60,
                         interval=0.05, what="the program to go idle")
        idle_after = time.monotonic() - dropped
        r = self.client(dict(self.path_job("tunnel"), do="first"), timeout=60)
        events = self.peer_events(dropped)
        accepted = [e for e in events if e["event"] == "accept"]
        if not accepted:
            raise RuntimeError("the program answered without reconnecting: %s" % events)
        accept = accepted[0]
        tunnels = [e for e in events if e["event"] == "tunnel" and e["t"] >= accept["t"]]
        if not tunnels:
            raise RuntimeError("no tunnel after the reconnect: %s" % events)
        if accept["t"] < r["t_connect"]:
            return None
        t0, t1, tunnel = r["t_connect"], r["t_first_byte"], tunnels[0]["t"]
        return {"first_byte_ms": (t1 - t0) * 1e3,
                "syn_to_accept_ms": (accept["t"] - t0) * 1e3,
                "handshake_ms": (tunnel - accept["t"]) * 1e3,
                "after_200_ms": (t1 - tunnel) * 1e3,
                "idle_after_drop_s": idle_after}

    def wakes(self, repeats):
        samples, spoilt = [], 0
        while len(samples) < repeats and spoilt < repeats:
            s = self.wake_once()
            if s is None:
                spoilt += 1
            else:
                samples.append(s)
            time.sleep(0.5)
        return {"samples": samples, "woken_by_something_else": spoilt}


PEER_TARGET = "tessaline-bench-peer"
DELAYLINE_TARGET = "tessaline-bench-delayline"
# What perf stat counts on the program during the recorded upload: the
# syscalls a packet can cost, one by one, so a change shows where it saves.
PERF_EVENTS = ["task-clock", "context-switches", "page-faults", "raw_syscalls:sys_enter"] + [
    "syscalls:sys_enter_" + name
    for name in ("sendto", "recvfrom", "sendmsg", "recvmsg", "epoll_wait", "epoll_ctl", "futex",
                 "read", "write")]


QUIC_PEER_TARGET = "tessaline-masque-h3"


def bench_binary(given, env_var, target, folder="bench"):
    if given or os.environ.get(env_var):
        return os.path.abspath(given or os.environ[env_var])
    build = os.environ.get("TESSALINE_BUILD") or os.path.dirname(os.path.abspath(harness.BIN))
    return os.path.abspath(os.path.join(build, folder, target))


class NativePeerEnv(tunnel_env.TunnelEnv):
    """The tunnel world with the native MASQUE peer in place of masque_h2.py."""

    def __init__(self, peer_bin, rtt_ms, **kw):
        if kw.get("quic"):
            kw["masque_h3"] = peer_bin
        super().__init__(**kw)
        self.peer_bin = peer_bin
        self.rtt_ms = rtt_ms
        self.events = None

    def start_masque(self, extra=()):
        pin_congestion_control(self.ns.name, self.daemon_ns)
        self.events = os.path.join(self.root, "masque-events.jsonl")
        argv = [self.peer_bin, "--listen", tunnel_env.MASQUE_ADDR, "--port", "443",
                "--server-key", os.path.join(self.root, "masque-private.pem"),
                "--netns", self.daemon_ns, "--tunnel-address", tunnel_env.TUNNEL_ADDRESS,
                "--target", signin_env.TARGET, "--rtt-ms", "%g" % self.rtt_ms,
                "--events", self.events] + self.masque_args + list(extra)
        self.masque_proc = self.ns.popen(argv, env=self._fixture_env())
        self.masque_info = signin_env._read_ready_line(self.masque_proc, "the native MASQUE peer")


def in_ns(ns, *cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns] + list(cmd), check=True, **kw)


def pin_congestion_control(*namespaces):
    """Kernel TCP in the emulation uses CUBIC, the default of Linux and of
    Windows, whatever the host picked: with BBR, every kernel socket (the
    daemon's, the client's, the program's loopback ones) paces its sends from
    hrtimer interrupts, and that softirq work is charged to whichever process
    the interrupt lands in, the program's CPU figure among them. Set before
    the peer and the program open their sockets. A namespace other than the
    host's may only pick an algorithm of the host's allowed list, which
    holds just "reno" and the host's default on some hosts: CUBIC is added
    to it (the host's own default stays as it is)."""
    allowed_path = "/proc/sys/net/ipv4/tcp_allowed_congestion_control"
    with open(allowed_path) as f:
        allowed = f.read().split()
    if CONGESTION_CONTROL not in allowed:
        with open(allowed_path, "w") as f:
            f.write(" ".join(allowed + [CONGESTION_CONTROL]))
    for ns in namespaces:
        in_ns(ns, "sysctl", "-qw", "net.ipv4.tcp_congestion_control=" + CONGESTION_CONTROL)


def setup_veth(env):
    tag = "%d" % (os.getpid() % 100000)
    a, b = "tbp" + tag, "tbd" + tag
    subprocess.run(["ip", "link", "add", a, "netns", env.ns.name, "type", "veth", "peer",
                    "name", b, "netns", env.daemon_ns], check=True)
    for ns, dev, addr in ((env.ns.name, a, PROG_SIDE), (env.daemon_ns, b, DAEMON_SIDE)):
        in_ns(ns, "ip", "addr", "add", addr + "/30", "dev", dev)
        in_ns(ns, "ip", "link", "set", dev, "up")


def setup_delay_line(env, delayline_bin, rtt_ms):
    """The delay line runs in the program's namespace (killed with it); its
    devices go away with it."""
    proc = env.ns.popen([delayline_bin, "--netns", env.daemon_ns, "--rtt-ms", "%g" % rtt_ms,
                         "--here", WIRE_DEVS[0], "--there", WIRE_DEVS[1]])
    signin_env._read_ready_line(proc, "the delay line")
    for ns, dev, addr in ((env.ns.name, WIRE_DEVS[0], PROG_SIDE),
                          (env.daemon_ns, WIRE_DEVS[1], DAEMON_SIDE)):
        in_ns(ns, "ip", "addr", "add", addr + "/30", "dev", dev)
        in_ns(ns, "ip", "link", "set", dev, "mtu", str(WIRE_MTU), "up")
    return proc


def tun_dropped(env):
    """Packets the daemon's kernel could not queue on the stand-in's TUN
    device (its queue was full): losses the daemon's TCP has to recover."""
    out = in_ns(env.daemon_ns, "ip", "-j", "-s", "link", "show", TUN_DEVICE,
                capture_output=True, text=True).stdout
    return json.loads(out)[0]["stats64"]["tx"]["dropped"]


def delay_line_stats(proc):
    proc.send_signal(signal.SIGUSR1)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    if not ready:
        return None
    return json.loads(proc.stdout.readline())


def run_perf(b, results, do="up", conns=1):
    pid = str(b.pids["tessaline"])
    rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "--call-graph", b.perf_call_graph,
                            "-o", b.perf_path,
                            "-p", pid], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stat = subprocess.Popen(["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS), "-p", pid],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    results["perf_up1"] = b.measured(dict(b.path_job("tunnel"), do=do, conns=conns,
                                          seconds=b.seconds))
    results["perf_job"] = "%d-connection tunnel %sload" % (conns, do)
    for p in (rec, stat):
        p.send_signal(2)
    rec.wait(timeout=60)
    results["perf_stat"] = stat.communicate(timeout=60)[1]


BULK = (("up1", "up", 1), ("down1", "down", 1), ("up8", "up", 8), ("down8", "down", 8))
BULK_ROWS = (("bulk up, 1 conn", "up1"), ("bulk down, 1 conn", "down1"),
             ("bulk up, 8 conns", "up8"), ("bulk down, 8 conns", "down8"))


def measure(args, rtt_ms, perf, mode="h2"):
    """Everything at one round trip and in one mode, in a world of its own."""
    if mode == "quic":
        env = NativePeerEnv(args.quic_peer_bin, rtt_ms, masque_args=["--no-echo"], quic=True)
        peer = "native HTTP/3 (%s)" % args.quic_peer_bin
    elif args.peer == "native":
        env = NativePeerEnv(args.peer_bin, rtt_ms, masque_args=["--no-echo"])
        peer = "native (%s)" % args.peer_bin
    else:
        env = tunnel_env.TunnelEnv(masque_args=["--no-echo"])
        peer = "python (tests/fixtures/masque_h2.py)"
    env.__enter__()
    try:
        if args.direct == "veth":
            wire, direct = None, "veth pair"
            setup_veth(env)
        else:
            wire = setup_delay_line(env, args.delayline_bin, rtt_ms)
            direct = "delay line, MTU %d (%s)" % (WIRE_MTU, args.delayline_bin)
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
        b = Bench(env, prog, ca, args.seconds, getattr(env, "events", None), wire)
        b.perf_path = perf
        b.perf_call_graph = args.perf_call_graph
        time.sleep(1)
        if args.cpu_only:
            return cpu_only(b, args)
        r = {"rtt_ms": rtt_ms, "mode": mode, "peer": peer, "direct": direct}
        r["idle_hwm_kb"], r["idle_rss_kb"] = b.idle_peak()
        r["hold_conns"], r["hold_hwm_kb"], r["hold_rss_kb"] = b.hold(200)

        for path in ("tunnel", "direct"):
            base = b.path_job(path)
            for name, do, conns in BULK:
                job = dict(base, do=do, conns=conns, seconds=args.seconds)
                if path == "tunnel" and conns > 1:
                    r[path + "_" + name], r[name + "_hwm_kb"] = b.peak_during(
                        lambda job=job: b.measured(job))
                else:
                    r[path + "_" + name] = b.measured(job)
            r[path + "_rtt"] = b.client(dict(base, do="rtt", rounds=args.rounds,
                                             seconds=args.seconds, size=64))
        if perf:
            run_perf(b, r)
        if (args.peer == "native" or mode == "quic") and args.wakes > 0:
            r["wake"] = b.wakes(args.wakes)
        r["peer_stats"] = b.peer_stats()
        r["tun_dropped"] = tun_dropped(env)
        if wire is not None:
            r["wire_stats"] = delay_line_stats(wire)
        prog.check_running()
    finally:
        env.close()
    return r


def callgrind(b, what):
    subprocess.run(["callgrind_control", what, str(b.pids["tessaline"])], check=True,
                   stdout=subprocess.DEVNULL)


def cpu_only(b, args):
    """Only the program's CPU per GiB on the tunnel's bulk runs, several
    times over: the quick loop while working on the packet path."""
    if b.perf_path:
        r = {}
        first = [x for x in BULK if x[0] in args.bulk.split(",")][0]
        run_perf(b, r, first[1], first[2])
        report_perf(r)
    chosen = [x for x in BULK if x[0] in args.bulk.split(",")]
    rows = {name: [] for name, _, _ in chosen}
    for _ in range(args.cpu_only):
        for name, do, conns in chosen:
            if args.callgrind:
                callgrind(b, "--zero")
            t = b.measured(dict(b.path_job("tunnel"), do=do, conns=conns, seconds=args.seconds))
            if args.callgrind:
                callgrind(b, "--dump=%s" % name)
                print("  %s: %d bytes" % (name, t["bytes"]), flush=True)
            gib = t["bytes"] / GiB
            rows[name].append((t["cpu_tessaline"] / gib, t["mbps"], t["cpu_masque"] / gib))
    print("CPU seconds per GiB in the program (MB/s), %d runs each; the MASQUE stand-in's "
          "median last:" % args.cpu_only, flush=True)
    for label, key in BULK_ROWS:
        runs = rows.get(key)
        if not runs:
            continue
        print("  %-20s median %.2f   %s   stand-in %.2f" % (
            label, statistics.median(c for c, _, _ in runs),
            "  ".join("%.2f (%.0f)" % (c, m) for c, m, _ in runs),
            statistics.median(p for _, _, p in runs)))
    print("daemon's TUN queue dropped %d packets in all" % tun_dropped(b.env), flush=True)
    return None


def parse_rtts(text):
    try:
        rtts = [float(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise SystemExit("--rtts: a comma-separated list of milliseconds, e.g. 0,20,50")
    if not rtts or any(x < 0 for x in rtts):
        raise SystemExit("--rtts: a comma-separated list of milliseconds, e.g. 0,20,50")
    return rtts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rtts", default="0,20,50",
                    help="round trips to emulate, in milliseconds (default 0,20,50)")
    ap.add_argument("--seconds", type=float, default=4.0,
                    help="length of each bulk run, and the most a latency test takes")
    ap.add_argument("--rounds", type=int, default=2000, help="round trips of the latency test")
    ap.add_argument("--wakes", type=int, default=3,
                    help="first connections after idle to time at each round trip")
    ap.add_argument("--perf", help="also record the program with perf during a tunnel upload "
                    "at the first round trip (perf.data written to this path)")
    ap.add_argument("--perf-call-graph", default="fp", metavar="MODE",
                    help="perf record's --call-graph (default fp; dwarf,8192 sees through "
                    "libraries built without frame pointers)")
    ap.add_argument("--json", help="write the raw results here")
    ap.add_argument("--cpu-only", type=int, metavar="N", default=0,
                    help="only the tunnel's bulk runs, N times each, and the program's CPU "
                    "seconds per GiB (at the first round trip)")
    ap.add_argument("--callgrind", action="store_true",
                    help="with --cpu-only, when TESSALINE_BIN runs the program under valgrind's "
                    "callgrind: count only each bulk run, dumped under its name (instructions "
                    "per byte are repeatable where CPU seconds are not)")
    ap.add_argument("--bulk", default="up1,down1,up8,down8",
                    help="with --cpu-only: which bulk runs (default up1,down1,up8,down8)")
    ap.add_argument("--peer", choices=["native", "python"], default="native",
                    help="the MASQUE stand-in: the native peer (default) or masque_h2.py")
    ap.add_argument("--peer-bin", help="the native peer (default: bench/%s of the build)"
                    % PEER_TARGET)
    ap.add_argument("--quic-peer-bin", help="the HTTP/3 peer (default: "
                    "tests/fixtures/masque_h3/%s of the build)" % QUIC_PEER_TARGET)
    ap.add_argument("--modes", default="h2,quic",
                    help="tunnel modes to measure at each round trip (default h2,quic)")
    ap.add_argument("--delayline-bin", help="the delay line (default: bench/%s of the build)"
                    % DELAYLINE_TARGET)
    ap.add_argument("--direct", choices=["delayline", "veth"], default="delayline",
                    help="the direct path: the delay line (default) or a veth pair (round "
                    "trip 0 only, to check the delay line is not the limit)")
    args = ap.parse_args()
    rtts = parse_rtts(args.rtts)
    modes = [m for m in args.modes.split(",") if m]
    if not modes or any(m not in ("h2", "quic") for m in modes):
        raise SystemExit("--modes: a comma-separated list of h2 and quic")
    if os.geteuid() != 0:
        raise SystemExit("the benchmark needs root (network namespaces)")
    if not harness.BIN or not os.path.exists(harness.BIN):
        raise SystemExit("TESSALINE_BIN does not name the built binary")
    if (args.peer == "python" or args.direct == "veth") and any(rtts):
        raise SystemExit("--peer python and --direct veth have no delay: use --rtts 0")
    args.peer_bin = bench_binary(args.peer_bin, "TESSALINE_PEER_BIN", PEER_TARGET)
    args.delayline_bin = bench_binary(args.delayline_bin, "TESSALINE_DELAYLINE_BIN",
                                      DELAYLINE_TARGET)
    args.quic_peer_bin = bench_binary(args.quic_peer_bin, "TESSALINE_MASQUE_H3",
                                      QUIC_PEER_TARGET, os.path.join("tests", "fixtures",
                                                                     "masque_h3"))
    needed = []
    if "quic" in modes:
        needed.append((args.quic_peer_bin, QUIC_PEER_TARGET, " (or pass --modes h2)"))
    if args.peer == "native":
        needed.append((args.peer_bin, PEER_TARGET, " (or pass --peer python)"))
    if args.direct == "delayline":
        needed.append((args.delayline_bin, DELAYLINE_TARGET, ""))
    for path, target, hint in needed:
        if not os.access(path, os.X_OK):
            raise SystemExit("no %s: build the %s target%s" % (path, target, hint))

    results = {"program": os.path.abspath(harness.BIN), "rtts": []}
    for i, rtt in enumerate(rtts):
        for j, mode in enumerate(modes):
            print("round trip %g ms, %s ..." % (rtt, mode), file=sys.stderr, flush=True)
            r = measure(args, rtt, args.perf if i == 0 and j == 0 else None, mode)
            if args.cpu_only:
                break
            results["rtts"].append(r)
        if args.cpu_only:
            return
        if args.json:  # kept as it grows: a long run cut short still leaves its figures
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    report(results)


def fmt_rate(r):
    return "%.1f MB/s" % r["mbps"]


def fmt_us(us):
    return "%.0f us" % us if us < 1000 else "%.2f ms" % (us / 1000)


def fmt_kb(kb):
    return "%d kB" % kb if kb is not None else "n/a"


def wake_median(r):
    samples = (r.get("wake") or {}).get("samples") or []
    if not samples:
        return None
    return statistics.median(s["first_byte_ms"] for s in samples)


def report_perf(r):
    up = r["perf_up1"]
    print("perf during a %s of %.1f MB (%.1f MB/s):" % (
        r.get("perf_job", "1-connection tunnel upload"), up["bytes"] / 1e6, up["mbps"]))
    for line in r["perf_stat"].splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].strip() and not line.startswith("#"):
            try:
                per = float(f[0]) / (up["bytes"] / 1240.0)
            except ValueError:
                continue  # <not counted>
            print("  %-28s %s  (%.1f per 1240-byte packet)" % (f[2], f[0], per))
    print()


def report_one(r):
    rtt = r["rtt_ms"]
    print("=== round trip %g ms (%g ms held each way), %s ===" % (
        rtt, rtt / 2, MODE_NAMES[r.get("mode", "h2")]))
    print("MASQUE stand-in: %s" % r["peer"])
    print("direct path: %s" % r["direct"])
    print("kernel TCP in the emulation: %s" % CONGESTION_CONTROL)
    print()
    if "perf_stat" in r:
        report_perf(r)
    print("%-24s %14s %14s %8s" % ("", "tunnel", "direct", "ratio"))
    for label, key in BULK_ROWS:
        t, d = r["tunnel_" + key], r["direct_" + key]
        print("%-24s %14s %14s %8.3f" % (label, fmt_rate(t), fmt_rate(d), t["mbps"] / d["mbps"]))
    for label, key in (("echo round trip, median", "median_us"),
                       ("echo round trip, p99", "p99_us")):
        t, d = r["tunnel_rtt"][key], r["direct_rtt"][key]
        print("%-24s %14s %14s %8.2f" % (label, fmt_us(t), fmt_us(d), t / d))
    print("%-24s %14d %14d   (echo round trips taken)" % (
        "", r["tunnel_rtt"]["rounds"], r["direct_rtt"]["rounds"]))
    print()
    wake = r.get("wake")
    if wake:
        s = wake["samples"]
        print("first connection after the tunnel went idle (%d timed%s):" % (
            len(s), ", %d more woken first by something else and not counted"
            % wake["woken_by_something_else"] if wake["woken_by_something_else"] else ""))
        print("  %-34s %s" % ("SYN to first echoed byte", "  ".join(
            "%.0f ms" % x["first_byte_ms"] for x in s)))
        if s:
            print("  %-34s %.0f ms" % ("  median", wake_median(r)))
            for label, key in (("SYN to TCP accept at the service", "syn_to_accept_ms"),
                               ("accept to CONNECT 200 (handshake)", "handshake_ms"),
                               ("CONNECT 200 to first byte", "after_200_ms")):
                print("  %-34s %s" % (label, "  ".join("%.1f ms" % x[key] for x in s)))
        print()
    print("program peak RSS (VmHWM, reset before each):")
    print("  %-24s %s" % ("idle", fmt_kb(r["idle_hwm_kb"])))
    print("  %-24s %s   (%d open, VmRSS %s)" % ("200 open connections", fmt_kb(r["hold_hwm_kb"]),
                                                r["hold_conns"], fmt_kb(r["hold_rss_kb"])))
    print("  %-24s %s" % ("8 connections, bulk up", fmt_kb(r.get("up8_hwm_kb"))))
    print("  %-24s %s" % ("8 connections, bulk down", fmt_kb(r.get("down8_hwm_kb"))))
    print()
    if rtt == 0:
        print("CPU seconds per GiB moved through the tunnel (2 cores in all):")
        print("%-24s %14s %16s" % ("", "tessaline", "MASQUE stand-in"))
        for label, key in BULK_ROWS:
            t = r["tunnel_" + key]
            gib = t["bytes"] / GiB
            print("%-24s %14.2f %16.2f   (%.1f s wall: %.0f%% / %.0f%% of one core)" % (
                label, t["cpu_tessaline"] / gib, t["cpu_masque"] / gib, t["seconds"],
                100 * t["cpu_tessaline"] / t["seconds"], 100 * t["cpu_masque"] / t["seconds"]))
        print()
    drops = []
    ps = r.get("peer_stats")
    if ps:
        drops.append("MASQUE peer dropped %d to the daemon, %d to the program (held at most "
                     "%d / %d packets), %d lost with a dropped session" % (
                         ps["held_dropped_to_daemon"], ps["held_dropped_to_client"],
                         ps["peak_held_to_daemon"], ps["peak_held_to_client"],
                         ps["lost_with_session"]))
    if "tun_dropped" in r:
        drops.append("daemon's TUN queue dropped %d" % r["tun_dropped"])
    ws = r.get("wire_stats")
    if ws:
        drops.append("delay line dropped %d / %d (held at most %d / %d packets)" % (
            ws["dropped"][0], ws["dropped"][1], ws["peak_held"][0], ws["peak_held"][1]))
    if drops:
        print("emulation queues: " + "; ".join(drops))
        print()


MODE_NAMES = {"h2": "HTTP/2", "quic": "HTTP/3 (QUIC)"}


def report(results):
    runs = results["rtts"]
    print("program: %s" % results.get("program", "not recorded"))
    print()
    for r in runs:
        report_one(r)
    print("=== summary: tunnel (tunnel/direct) ===")
    print("%-8s %-14s %-16s %-16s %-16s %-16s %-20s %s" % (
        "rtt", "mode", "up, 1 conn", "down, 1 conn", "up, 8 conns", "down, 8 conns",
        "echo median", "first byte after idle"))
    for r in runs:
        cells = [MODE_NAMES[r.get("mode", "h2")]]
        for key in ("up1", "down1", "up8", "down8"):
            t, d = r["tunnel_" + key], r["direct_" + key]
            cells.append("%.1f (%.2f)" % (t["mbps"], t["mbps"] / d["mbps"]))
        t, d = r["tunnel_rtt"]["median_us"], r["direct_rtt"]["median_us"]
        cells.append("%s (%.2f)" % (fmt_us(t), t / d))
        w = wake_median(r)
        cells.append("%.0f ms" % w if w is not None else "n/a")
        print("%-8s %-14s %-16s %-16s %-16s %-16s %-20s %s" % (
            ("%g ms" % r["rtt_ms"],) + tuple(cells)))
    print("(bulk in MB/s; first byte after idle: median)")
    by = {(r["rtt_ms"], r.get("mode", "h2")): r for r in runs}
    pairs = [(by[(rtt, "quic")], by[(rtt, "h2")]) for rtt, mode in by
             if mode == "quic" and (rtt, "h2") in by]
    if pairs:
        print()
        print("=== HTTP/3 against HTTP/2: throughput ratio quic/h2 ===")
        print("%-8s %-12s %-12s %-12s %-12s" % ("rtt", "up, 1", "down, 1", "up, 8", "down, 8"))
        for q, h in pairs:
            print("%-8s %-12s %-12s %-12s %-12s" % (("%g ms" % q["rtt_ms"],) + tuple(
                "%.2f" % (q["tunnel_" + k]["mbps"] / h["tunnel_" + k]["mbps"])
                for k in ("up1", "down1", "up8", "down8"))))


if __name__ == "__main__":
    main()
