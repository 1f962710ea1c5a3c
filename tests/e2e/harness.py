"""Shared pieces of the end-to-end tests.

Each test runs the real tessaline binary inside a private network namespace
made for it, so the program's fixed ports (45880, 45876, 45877, 443) are free
there and nothing leaves the machine. Needs root (ip netns).
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("TESSALINE_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")

_counter = 0


def require_root(test_case):
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    if not BIN or not os.path.exists(BIN):
        raise unittest.SkipTest("TESSALINE_BIN does not name the built binary")


class Netns:
    """A network namespace with loopback up; removed by close()."""

    def __init__(self, hosts=None, ca_bundle=None):
        global _counter
        _counter += 1
        self.name = "tl-%d-%d" % (os.getpid(), _counter)
        self.etc = os.path.join("/etc/netns", self.name)
        os.makedirs(self.etc, exist_ok=True)
        if hosts:
            # ip netns exec bind-mounts /etc/netns/NAME/hosts over /etc/hosts.
            with open(os.path.join(self.etc, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n")
                for name, addr in hosts.items():
                    f.write("%s %s\n" % (addr, name))
        if ca_bundle:
            # ... and /etc/netns/NAME/ssl over /etc/ssl: the test CA is the
            # only trusted root inside.
            certs = os.path.join(self.etc, "ssl", "certs")
            os.makedirs(certs, exist_ok=True)
            shutil.copy(ca_bundle, os.path.join(certs, "ca-certificates.crt"))
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)
        # The program's fixed ports lie in Linux's ephemeral range (Windows
        # starts it at 49152): a client socket given 45876 by chance would
        # make the forwarder's listen fail as a busy port.
        self.run(["sysctl", "-qw", "net.ipv4.ip_local_reserved_ports=45876-45880"], check=True)
        self.procs = []

    def cmd(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def run(self, argv, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 60)
        return subprocess.run(self.cmd(argv), **kw)

    def popen(self, argv, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        p = subprocess.Popen(self.cmd(argv), **kw)
        self.procs.append(p)
        return p

    def add_address(self, addr):
        self.run(["ip", "addr", "add", addr + "/8", "dev", "lo"], check=False)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        # Processes left in the namespace (children of the program) go too.
        out = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True)
        for pid in out.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)


class Sandbox:
    """Temporary APPDATA (data folder and the registry stand-in) for one run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tessaline-e2e-")
        self.appdata = os.path.join(self.root, "appdata")
        os.makedirs(self.appdata)
        self.data_dir = os.path.join(self.appdata, "Tessaline")

    def env(self, **extra):
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": self.root,
            "APPDATA": self.appdata,
            "TZ": os.environ.get("TZ", "UTC"),
        }
        env.update(extra)
        return env

    def log(self):
        path = os.path.join(self.data_dir, "tessaline.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(predicate, timeout=30.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def http_request(ns, method, path, host="127.0.0.1:45880", headers=None, body=None, port=45880):
    """One HTTP request from inside the namespace, through curl."""
    argv = ["curl", "-sS", "-o", "-", "-D", "/dev/stderr", "-X", method,
            "--max-time", "20", "-H", "Host: " + host]
    for k, v in (headers or {}).items():
        argv += ["-H", "%s: %s" % (k, v)]
    if body is not None:
        argv += ["--data-binary", body]
    argv.append("http://127.0.0.1:%d%s" % (port, path))
    r = ns.run(argv)
    status = None
    hdrs = {}
    for line in r.stderr.splitlines():
        if line.startswith("HTTP/"):
            status = int(line.split()[1])
            hdrs = {}
        elif ":" in line:
            k, v = line.split(":", 1)
            hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, r.stdout


def port_listening(ns, port, addr="127.0.0.1"):
    r = ns.run(["ss", "-Htln", "sport = :%d" % port])
    return addr in r.stdout or ("[::" in r.stdout and addr == "::")
