"""Soak: many tunnel reconnects and forwarded connections against one running program.

    TESSALINE_BIN=build/.../tessaline /usr/bin/python3 bench/soak.py
        [--cycles 1000] [--conns 10000] [--parallel 8] [--warmup N] [--every N]
        [--json FILE] [--peer-bin FILE]

One signed-in program in the end-to-end world of tests/e2e (TunnelEnv), its
tunnel over HTTP/2 to the native MASQUE peer (bench/masque_peer) and a kernel
echo daemon (tests/fixtures/echo_daemon.py) behind it. Each reconnect cycle:
the peer drops every client connection (SIGUSR1), the program notices the
loss, waits out its reconnect pause and goes idle; one forwarded connection
then wakes it and the cycle ends once it is connected again and that
connection's echo came back. After each reconnect a share of the forwarded
connections runs (open, echo a few bytes, close; several at a time, both
ports).

The program's RSS (VmRSS), open descriptors (/proc/PID/fd) and threads
(/proc/PID/task) are sampled at the start, after the warm-up cycles, every
--every cycles and at the end, each time with the tunnel up and no
connection open. Verdict "flat" when at the end descriptors and threads are
no more than after the warm-up (plus --fd-margin) and RSS is within
--rss-margin-kb (or --rss-margin-pct of the warm-up figure, the larger).

The program's reconnect pause (5 s) sets the pace: a cycle cannot be shorter,
so 1000 cycles take about an hour and a half. Needs root.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import signin_env  # noqa: E402
import tunnel_bench  # noqa: E402

PYTHON = signin_env.PYTHON
LOST = "Tunnel connection lost:"
IDLE = "Tunnel idle. Waiting for outbound activity before reconnecting..."
CONNECTED = "Connected to MASQUE server"
PHRASES = (LOST, IDLE, CONNECTED)


def sample(pid):
    """The program's resident memory (kB), open descriptors and threads."""
    return {"rss_kb": tunnel_bench.proc_status(pid, "VmRSS"),
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": len(os.listdir("/proc/%d/task" % pid))}


class LogTail:
    """Counts the tunnel's log lines as they are appended, reading only what is new."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.counts = dict.fromkeys(PHRASES, 0)

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.counts
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            text = line.decode("utf-8", "replace")
            for phrase in PHRASES:
                if phrase in text:
                    self.counts[phrase] += 1
        return self.counts

    def count(self, phrase):
        return self.update()[phrase]


class SoakWorld:
    """The program signed in and connected through the native peer, the echo
    daemon behind it and a soak_client.py in the program's namespace."""

    def __init__(self, peer_bin):
        self.env = tunnel_bench.NativePeerEnv(peer_bin, 0, masque_args=["--no-echo"])
        self.client_proc = None

    def __enter__(self):
        self.env.__enter__()
        try:
            self.start()
        except BaseException:
            self.env.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        env = self.env
        daemon = subprocess.Popen(
            ["ip", "netns", "exec", env.daemon_ns, PYTHON,
             os.path.join(harness.FIXTURES, "echo_daemon.py"), "--target", signin_env.TARGET],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        env.ns.procs.append(daemon)
        if daemon.stdout.readline().strip() != "ready":
            raise RuntimeError("the echo daemon did not start: " + daemon.stderr.read())
        self.prog = env.start_program()
        env.sign_in(self.prog)
        env.wait_connected(self.prog)
        self.pid = self.prog.proc.pid
        self.peer_pid = env.masque_proc.pid
        self.log = LogTail(os.path.join(self.prog.data_dir, "tessaline.log"))
        self.client_proc = env.ns.popen([PYTHON, os.path.join(HERE, "soak_client.py")],
                                        stdin=subprocess.PIPE)

    def close(self):
        self.env.close()

    def client(self, command):
        self.client_proc.stdin.write(command + "\n")
        self.client_proc.stdin.flush()
        line = self.client_proc.stdout.readline()
        if not line:
            raise RuntimeError("soak_client ended: " + self.client_proc.stderr.read())
        return json.loads(line)

    def wait_count(self, phrase, above, timeout, what):
        def grown():
            self.prog.check_running()
            return self.log.count(phrase) > above
        harness.wait_for(grown, timeout=timeout, interval=0.05, what=what)

    def reconnect(self):
        """One cycle: the service drops the session; it ends once the
        program is connected again and a forwarded connection echoed."""
        before = dict(self.log.update())
        os.kill(self.peer_pid, signal.SIGUSR1)
        self.wait_count(LOST, before[LOST], 30, "the loss to be noticed")
        # The reconnect pause; then the program waits for a packet to send.
        self.wait_count(IDLE, before[IDLE], 60, "the program to go idle")
        woke = self.client("wake 45876")
        if not woke["ok"]:
            raise AssertionError("the connection that wakes the tunnel failed: %s\nlog:\n%s"
                                 % (woke["error"], self.prog.log()[-4000:]))
        self.wait_count(CONNECTED, before[CONNECTED], 30, "the reconnect")

    def settled_sample(self):
        # Relays of the last connections close on the io thread a moment
        # after the client sees its end.
        time.sleep(0.5)
        self.prog.check_running()
        return sample(self.pid)


def run(world, cycles, conns, parallel=8, warmup=None, every=None, progress=None):
    """The soak; returns its figures. progress(result) is called after
    each sample, so a long run cut short keeps what it measured."""
    if warmup is None:
        warmup = max(1, cycles // 10)
    warmup = min(warmup, cycles)
    t0 = time.monotonic()
    result = {"cycles": 0, "conns_ok": 0, "conns_failed": 0, "conn_errors": {},
              "samples": [], "cycles_planned": cycles, "conns_planned": conns}

    def record(label):
        s = world.settled_sample()
        s.update(label=label, cycles=result["cycles"],
                 conns=result["conns_ok"] + result["conns_failed"],
                 wall_s=round(time.monotonic() - t0, 1))
        result["samples"].append(s)
        result["wall_s"] = s["wall_s"]
        if progress:
            progress(result)

    record("start")
    for i in range(cycles):
        world.reconnect()
        result["cycles"] += 1
        share = conns // cycles + (1 if i < conns % cycles else 0)
        if share:
            r = world.client("conns %d %d" % (share, parallel))
            result["conns_ok"] += r["ok"]
            result["conns_failed"] += r["failed"]
            for text, n in r["errors"].items():
                result["conn_errors"][text] = result["conn_errors"].get(text, 0) + n
        if i + 1 == warmup:
            record("warm-up")
        elif every and (i + 1) % every == 0 and i + 1 < cycles:
            record("cycle %d" % (i + 1))
    if cycles > warmup or not cycles:
        record("end")
    else:
        result["samples"].append(dict(result["samples"][-1], label="end"))
    return result


def by_label(result, label):
    return next(s for s in result["samples"] if s["label"] == label)


def verdict(result, fd_margin=0, thread_margin=0, rss_margin_kb=4096, rss_margin_pct=10.0):
    """(flat, reasons): end against warm-up."""
    warm, end = by_label(result, "warm-up"), by_label(result, "end")
    rss_allow = max(rss_margin_kb, warm["rss_kb"] * rss_margin_pct / 100.0)
    reasons = []
    if end["fds"] > warm["fds"] + fd_margin:
        reasons.append("descriptors %d -> %d" % (warm["fds"], end["fds"]))
    if end["threads"] > warm["threads"] + thread_margin:
        reasons.append("threads %d -> %d" % (warm["threads"], end["threads"]))
    if end["rss_kb"] > warm["rss_kb"] + rss_allow:
        reasons.append("RSS %d kB -> %d kB (allowed +%d kB)"
                       % (warm["rss_kb"], end["rss_kb"], rss_allow))
    return not reasons, reasons


def table(result):
    lines = ["%-12s %8s %8s %10s %6s %8s %9s" % ("sample", "cycles", "conns", "RSS kB", "fds",
                                                   "threads", "wall s")]
    for s in result["samples"]:
        lines.append("%-12s %8d %8d %10d %6d %8d %9.1f" % (
            s["label"], s["cycles"], s["conns"], s["rss_kb"], s["fds"], s["threads"],
            s["wall_s"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cycles", type=int, default=1000, help="tunnel reconnects (default 1000)")
    ap.add_argument("--conns", type=int, default=10000,
                    help="forwarded connections in all (default 10000)")
    ap.add_argument("--parallel", type=int, default=8, help="connections at a time (default 8)")
    ap.add_argument("--warmup", type=int, help="cycles before the warm-up sample "
                    "(default a tenth)")
    ap.add_argument("--every", type=int, default=100,
                    help="also sample every N cycles (default 100; 0: never)")
    ap.add_argument("--fd-margin", type=int, default=0)
    ap.add_argument("--thread-margin", type=int, default=0)
    ap.add_argument("--rss-margin-kb", type=int, default=4096)
    ap.add_argument("--rss-margin-pct", type=float, default=10.0)
    ap.add_argument("--json", help="write the figures here (kept up to date as the run goes)")
    ap.add_argument("--peer-bin", help="the native peer (default: bench/%s of the build)"
                    % tunnel_bench.PEER_TARGET)
    args = ap.parse_args()
    if args.cycles < 1 or args.conns < 0:
        raise SystemExit("--cycles must be at least 1 and --conns not negative")
    if os.geteuid() != 0:
        raise SystemExit("the soak needs root (network namespaces)")
    if not harness.BIN or not os.path.exists(harness.BIN):
        raise SystemExit("TESSALINE_BIN does not name the built binary")
    peer_bin = tunnel_bench.bench_binary(args.peer_bin, "TESSALINE_PEER_BIN",
                                         tunnel_bench.PEER_TARGET)
    if not os.access(peer_bin, os.X_OK):
        raise SystemExit("no %s: build the %s target" % (peer_bin, tunnel_bench.PEER_TARGET))

    def progress(result):
        s = result["samples"][-1]
        print("%s: %d cycles, %d connections, RSS %d kB, %d fds, %d threads (%.0f s)" % (
            s["label"], s["cycles"], s["conns"], s["rss_kb"], s["fds"], s["threads"],
            s["wall_s"]), file=sys.stderr, flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=1)

    with SoakWorld(peer_bin) as world:
        result = run(world, args.cycles, args.conns, args.parallel, args.warmup, args.every,
                     progress)
        result["program"] = os.path.abspath(harness.BIN)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=1)
    flat, reasons = verdict(result, args.fd_margin, args.thread_margin, args.rss_margin_kb,
                            args.rss_margin_pct)
    print("program: %s" % result["program"])
    print("%d reconnect cycles, %d forwarded connections (%d failed) in %.0f s" % (
        result["cycles"], result["conns_ok"] + result["conns_failed"], result["conns_failed"],
        result["wall_s"]))
    for text, n in sorted(result["conn_errors"].items()):
        print("  %d x %s" % (n, text))
    print()
    print(table(result))
    print()
    print("verdict: %s" % ("flat" if flat else "GROWS: " + "; ".join(reasons)))
    if not flat or result["conns_failed"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
