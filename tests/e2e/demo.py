"""The program's main job, locally: scripts/demo runs this.

Inside private network namespaces it starts stand-ins of the service (the
registration API, the team's access host, the MASQUE service) and a daemon
behind the tunnel, starts the real program, and shows the first sign-in and
then a forwarded connection going through the tunnel to the daemon.

    demo.py           interactive: prints the status page and a token, follows
                      the log, and shows a forwarded connection once connected
    demo.py --check   signs in with curl, waits for the tunnel, sends bytes
                      through 127.0.0.1:45876 and back, quits (for CI)
"""

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

import harness
from signin_env import ACCESS_HOST, HANDLER_SET, STATUS_URL, make_token
import tunnel_env


CLONE_NEWNET = 0x40000000


def _enter_netns(name):
    """Moves the calling thread (only it) into the namespace."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


class Relay:
    """Makes the namespace's status page reachable from this computer's
    browser: 127.0.0.1:45880 here, relayed to 127.0.0.1:45880 inside. The
    same address and port on both sides keep the page's Host check happy."""

    def __init__(self, ns_name):
        self.ns_name = ns_name
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 45880))
        self.listener.listen(16)
        self.inside = None
        self.ready = threading.Event()
        self.wanted = []
        self.cond = threading.Condition()
        threading.Thread(target=self._dialer, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()
        self.ready.wait(5)

    def _dialer(self):
        # Sockets keep the namespace of the thread that made them, so one
        # thread lives inside and makes every inner connection.
        _enter_netns(self.ns_name)
        self.ready.set()
        while True:
            with self.cond:
                while not self.wanted:
                    self.cond.wait()
                outer = self.wanted.pop(0)
            try:
                inner = socket.create_connection(("127.0.0.1", 45880), timeout=5)
                inner.settimeout(None)
            except OSError:
                outer.close()
                continue
            for a, b in ((outer, inner), (inner, outer)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _accept(self):
        while True:
            try:
                outer, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                self.wanted.append(outer)
                self.cond.notify()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()



def _forwarded_echo(env):
    """One connection to 127.0.0.1:45876, through the tunnel to the daemon."""
    r = env.client({"do": "echo", "port": 45876, "bytes": 100_000})
    return "sent 100000 bytes to 127.0.0.1:45876, got them back from the daemon %s" % (
        "intact" if r["ok"] else "DAMAGED (%d bytes)" % r["got"])


def _demo(check):
    bin_path = harness.BIN
    if os.geteuid() != 0:
        print("demo: needs root (network namespaces)", file=sys.stderr)
        return 1
    if not bin_path or not os.path.exists(bin_path):
        print("demo: TESSALINE_BIN does not name the built program", file=sys.stderr)
        return 1
    with tunnel_env.TunnelEnv() as env:
        prog = env.start_program()
        harness.wait_for(lambda: HANDLER_SET in prog.log(), timeout=30, what="the sign-in wait")
        token = make_token()
        ns = env.ns.name
        if check:
            code, _, body = env.request("POST", "/token", body=token,
                                        headers={"Content-Type": "text/plain"})
            print("POST /token -> %s %s" % (code, body.strip()))
            env.wait_enrolled(prog)
            env.wait_connected(prog)
            code, _, body = env.request("GET", "/status")
            print("GET /status -> %s %s" % (code, body.strip()))
            print("forwarded connection: " + _forwarded_echo(env))
            code, _, body = env.request("POST", "/quit", headers={"X-Tessaline": "quit"})
            print("POST /quit -> %s %s" % (code, body.strip()))
            exit_code = prog.wait_exit()
            print("program exited with %d" % exit_code)
            print("\n".join("  log: " + l for l in prog.log().splitlines()))
            return 0 if exit_code == 0 else 1

        relay = None
        try:
            relay = Relay(ns)
            where = "status page:   http://127.0.0.1:45880/  (relayed into namespace %s)" % ns
        except OSError as e:
            where = ("status page:   127.0.0.1:45880 is taken here (%s); inside the namespace:\n"
                     "               ip netns exec %s curl -s http://127.0.0.1:45880/status"
                     % (e.strerror, ns))
        link = "com.cloudflare.warp://%s/auth?token=%s" % (ACCESS_HOST, token)
        print(where)
        print("sign-in token (valid 10 minutes; paste it into the page's form):\n\n%s\n" % token)
        print("or post it:    ip netns exec %s curl -s -H 'Content-Type: text/plain' "
              "--data-binary %s %s/token" % (ns, token, STATUS_URL))
        print("or hand over:  ip netns exec %s %s --warp-url %s"
              % (ns, shlex.quote(os.path.abspath(bin_path)), shlex.quote(link)))
        print("once connected, try: ip netns exec %s nc 127.0.0.1 45876   (the daemon echoes)" % ns)
        print("program log:   %s   (Ctrl-C stops everything)\n" % os.path.join(prog.data_dir,
                                                                               "tessaline.log"))
        shown = 0
        demonstrated = False
        try:
            while prog.proc.poll() is None:
                lines = prog.log().splitlines()
                for line in lines[shown:]:
                    print("  log: " + line, flush=True)
                shown = len(lines)
                if not demonstrated and "daemon reachable through Cloudflare" in "\n".join(lines):
                    print("forwarded connection: " + _forwarded_echo(env), flush=True)
                    demonstrated = True
                time.sleep(0.5)
            print("the program ended with %d" % prog.proc.returncode)
        except KeyboardInterrupt:
            print()
        finally:
            if relay:
                relay.close()
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Ctrl-C, or a plain kill, ends the demo through its clean-up, also when
    # it was started with SIGINT ignored (in the background of a script).
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        sys.exit(_demo("--check" in sys.argv[1:]))
    except (AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("demo: %s" % e, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
