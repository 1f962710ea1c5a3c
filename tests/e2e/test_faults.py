"""Faults on the way to the daemon, injected while the real program runs.

Each case breaks one thing between the program and the daemon, then checks
that the program copes without a restart: what was in flight ends rather
than hangs, the status answer says what is going on, and new forwarded
connections work once the fault is gone. The kernel has no netem, so the
faults come from the stand-ins and small fixtures:

    loss, delay, reordering   the MASQUE stand-ins' --loss/--reorder/--rtt-ms
                              (HTTP/2: on the tunnelled IP packets; HTTP/3: on
                              the UDP datagrams, so QUIC's recovery runs too)
    service killed            TunnelEnv.stop_masque / restart_masque
    daemon refusing/resetting tests/fixtures/echo_daemon.py --refuse/--reset
    silent path               tests/fixtures/fault_relay.py relay, then SIGUSR1
    no TLS answer             tests/fixtures/fault_relay.py tcp-mute / udp-mute

Not here: a silent path over QUIC. Nothing but the QUIC idle timeout (60 s)
can tell a dead path from a quiet one there, and waiting it out is what
test_tunnel.TunnelRecoveryQuic already does.
"""

import json
import os
import select
import signal
import subprocess
import threading
import unittest

import harness
import signin_env
import tunnel_env

# Where the stand-in listens when a fault fixture takes the endpoint
# (tunnel_env.MASQUE_ADDR, port 443) in front of it.
BEHIND_ADDR = "127.0.0.6"
ENDPOINT = "%s:443" % tunnel_env.MASQUE_ADDR
IMPAIRED = ["--loss", "1", "--reorder", "5", "--rtt-ms", "20", "--seed", "7"]
REORDERED = ["--reorder", "5", "--rtt-ms", "20", "--seed", "7"]
MODES = (("HTTP/2", False), ("HTTP/3", True))


def fixture(name):
    return os.path.join(harness.FIXTURES, name)


class FaultEnv(tunnel_env.TunnelEnv):
    """A tunnel world whose path and daemon a test can break.

    behind: the stand-in listens on BEHIND_ADDR, leaving the endpoint free
    for a fault fixture. own_daemon: the stand-in starts no echo servers;
    start_daemon() runs echo_daemon.py in the daemon's namespace instead.
    """

    def __init__(self, quic=False, masque_args=(), behind=False, own_daemon=False):
        args = list(masque_args)
        if behind:
            args += ["--listen", BEHIND_ADDR]
        if own_daemon:
            args += ["--no-echo"]
        super().__init__(masque_args=args, quic=quic)
        self.daemon = None

    def start_daemon(self, *faults):
        self.stop_daemon()
        argv = ["ip", "netns", "exec", self.daemon_ns, signin_env.PYTHON,
                fixture("echo_daemon.py"), "--target", signin_env.TARGET] + list(faults)
        self.daemon = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.daemon.stdout], [], [], 30)
        line = self.daemon.stdout.readline() if ready else ""
        if line.strip() != "ready":
            raise RuntimeError("the echo daemon did not start: %s" % line)

    def stop_daemon(self):
        if self.daemon:
            self.daemon.kill()
            self.daemon.wait(timeout=10)
            for stream in (self.daemon.stdin, self.daemon.stdout, self.daemon.stderr):
                stream.close()
            self.daemon = None

    def start_fault(self, mode, *args):
        """fault_relay.py in the program's namespace; its ready line."""
        argv = [signin_env.PYTHON, fixture("fault_relay.py"), mode] + list(args)
        proc = self.ns.popen(argv, env=self._fixture_env(), stdin=subprocess.PIPE)
        return proc, signin_env._read_ready_line(proc, "fault_relay.py " + mode)

    def close(self):
        self.stop_daemon()
        super().close()

    def run_client(self, job, timeout=200):
        """fault_client.py's result; it bounds its own waits, so timeout
        here only catches the client itself going wrong."""
        r = self.ns.run([signin_env.PYTHON, os.path.join(harness.HERE, "fault_client.py"),
                         json.dumps(job)], timeout=timeout)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or not lines:
            raise AssertionError("fault_client failed: %s%s" % (r.stdout, r.stderr))
        return json.loads(lines[-1])

    def echo_works(self, port=45876, size=20_000, timeout=120):
        """Retries until one echo goes through: the first connection after an
        outage may be the outbound packet that the tunnel waits for."""
        harness.wait_for(lambda: self.run_client({"do": "echo", "port": port, "bytes": size})["ok"],
                         timeout=timeout, interval=1, what="an echo through port %d" % port)

    def wait_disconnected(self, prog, timeout=120):
        """The probe has failed since the fault: connected false, and the
        reason in "error"."""
        def down():
            prog.check_running()
            s = self.status()
            return s if s["connected"] is False and s["error"] else None
        return harness.wait_for(down, timeout=timeout, interval=0.5,
                                what='"connected": false with an error (log:\n%s)' % prog.log())


def wait_log(prog, text, count=1, timeout=120):
    harness.wait_for(lambda: prog.log().count(text) >= count, timeout=timeout, interval=0.5,
                     what="%d× %r in the log:\n%s" % (count, text, prog.log()))


class StatusWatcher:
    """Polls GET /status in the background and keeps every distinct
    (connected, error) it saw: a state that lasts a few seconds is not
    missed between two steps of a test."""

    def __init__(self, env):
        self.env = env
        self.seen = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                s = self.env.status()
                state = (s["connected"], s["error"])
                if not self.seen or self.seen[-1] != state:
                    self.seen.append(state)
            except Exception:  # noqa: BLE001 - the test itself reports a dead server
                pass
            self.stop.wait(0.3)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=30)

    def saw_disconnected(self):
        return [e for c, e in self.seen if c is False and e]


def connected_env(test, relay=False, **kw):
    env = FaultEnv(**kw)
    env.__enter__()
    test.addCleanup(env.close)
    if kw.get("own_daemon"):
        env.start_daemon()
    if relay:
        _, env.relay_info = env.start_fault("relay", "--listen", ENDPOINT,
                                            "--to", BEHIND_ADDR + ":443")
    prog = env.start_program()
    env.sign_in(prog)
    env.wait_connected(prog)
    return env, prog


class Faults(unittest.TestCase):
    def setUp(self):
        harness.require_root(self)

    def test_transfers_complete_under_loss_reordering_and_delay(self):
        cases = (
            ("HTTP/2", False, IMPAIRED, {"drop", "reorder"}),
            ("HTTP/3", True, REORDERED, {"reorder"}),
            ("HTTP/3 with loss", True, IMPAIRED, {"drop", "reorder"}),
        )
        for name, quic, args, kinds in cases:
            with self.subTest(mode=name):
                env, prog = connected_env(self, quic=quic, masque_args=args)
                for port, size in ((45876, 1_000_000), (45877, 2_000_000)):
                    r = env.run_client({"do": "echo", "port": port, "bytes": size})
                    self.assertTrue(r["ok"], (port, size, r))
                # The faults were really there.
                struck = {e["impaired"]["what"] for e in env.recorded() if "impaired" in e}
                self.assertEqual(struck, kinds)
                status = env.status()
                self.assertTrue(status["connected"], status)
                self.assertEqual(prog.log().count("Connected to MASQUE server"), 1)
                env.close()

    def test_service_killed_mid_transfer_and_restarted(self):
        for name, quic in MODES:
            with self.subTest(mode=name):
                env, prog = connected_env(self, quic=quic)
                transfer = env.ns.popen(
                    [signin_env.PYTHON, os.path.join(harness.HERE, "fault_client.py"),
                     json.dumps({"do": "stream", "port": 45876, "seconds": 600})],
                    env=env._fixture_env())
                started = signin_env._read_ready_line(transfer, "the transfer")
                self.assertEqual(started, {"started": True})

                env.stop_masque()
                status = env.wait_disconnected(prog)
                self.assertIn("daemon not reachable: ", prog.log())
                env.restart_masque(prog)
                # The daemon went with the service, so the transfer cannot
                # go on; it must end, not hang.
                out, _ = transfer.communicate(timeout=240)
                result = json.loads(out.strip().splitlines()[-1])
                self.assertFalse(result["ok"], result)
                self.assertNotEqual(result["ended"], "timed out", result)
                self.assertGreater(result["moved"], 0, result)

                env.echo_works()
                env.wait_connected(prog, timeout=180)
                log = prog.log()
                self.assertIn("Tunnel connection lost: ", log)
                self.assertGreaterEqual(log.count("Connected to MASQUE server"), 2)
                self.assertTrue(status["error"])
                env.close()

    def test_daemon_refusing_or_resetting(self):
        # Port 45877 misbehaves; 45876 (the probe's) keeps working.
        faults = (
            ("refuse", ["--refuse", "45877"], {"do": "closed", "port": 45877}),
            ("reset", ["--reset", "45877"], {"do": "closed", "port": 45877, "send": 100}),
        )
        for name, quic in MODES:
            with self.subTest(mode=name):
                env, prog = connected_env(self, quic=quic, own_daemon=True)
                for fault, args, job in faults:
                    with self.subTest(fault=fault):
                        env.start_daemon(*args)
                        r = env.run_client(job)
                        self.assertTrue(r["closed"], r)
                        self.assertEqual(r["got"], 0, r)
                        if fault == "refuse":
                            # The relay's failure shows until the next
                            # probe clears it, so look right after one.
                            def shown():
                                env.run_client(job)
                                return env.status()["error"].startswith("daemon unreachable: ")
                            harness.wait_for(shown, timeout=60, interval=0.2,
                                             what='"daemon unreachable: " in "error"')
                        env.echo_works(port=45876)
                        # (The daemon's restart may have cost one probe.)
                        env.wait_connected(prog)
                # One tunnel all along.
                log = prog.log()
                self.assertNotIn("Tunnel connection lost", log)
                self.assertEqual(log.count("Connected to MASQUE server"), 1)
                env.close()

    def test_path_that_goes_silent_is_left_for_a_new_one(self):
        env, prog = connected_env(self, behind=True, relay=True)
        env.echo_works()
        watcher = StatusWatcher(env)
        self.addCleanup(watcher.close)
        os.kill(env.relay_info["pid"], signal.SIGUSR1)
        # Traffic for the silent path: the program sends and hears nothing,
        # and the connection that wanted it is closed, not left hanging.
        r = env.run_client({"do": "closed", "port": 45876, "send": 100})
        self.assertTrue(r["closed"], r)
        wait_log(prog, "no answer from the service within 15s of a PING. Reconnecting...",
                 timeout=120)
        # The relay carries new connections: the next cycle gets through.
        env.echo_works()
        env.wait_connected(prog, timeout=180)
        # The watcher polls on its own clock: give it the poll that sees the
        # state wait_connected just saw before judging its last entry.
        harness.wait_for(lambda: watcher.seen and watcher.seen[-1][0] is True, timeout=10,
                         interval=0.1, what="the watcher to see the connected state")
        watcher.close()
        self.assertTrue(watcher.saw_disconnected(), watcher.seen)
        self.assertEqual(watcher.seen[-1], (True, ""))
        log = prog.log()
        self.assertIn("daemon not reachable: ", log)
        self.assertEqual(log.count("Connected to MASQUE server"), 2)

    def test_service_that_never_answers_the_handshake(self):
        for name, quic in MODES:
            with self.subTest(mode=name):
                env = FaultEnv(quic=quic)
                env.__enter__()
                self.addCleanup(env.close)
                # The endpoint is taken by a peer that never answers.
                env.stop_masque()
                mute, _ = env.start_fault("udp-mute" if quic else "tcp-mute", "--listen", ENDPOINT)
                prog = env.start_program()
                env.sign_in(prog)
                wait_log(prog, "Failed to connect tunnel: failed to dial connect-ip", count=2,
                         timeout=120)
                failed = [line for line in prog.log().splitlines()
                          if "Failed to connect tunnel:" in line]
                for line in failed:
                    self.assertIn("handshake did not complete", line)
                env.wait_disconnected(prog)

                mute.kill()
                mute.wait(timeout=10)
                env.restart_masque(prog)
                env.echo_works()
                env.wait_connected(prog, timeout=180)
                self.assertIn("Connected to MASQUE server", prog.log())
                env.close()


if __name__ == "__main__":
    unittest.main()
