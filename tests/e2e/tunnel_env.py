"""The sign-in world plus the tunnel's: a MASQUE service stand-in and a daemon.

    program namespace                          daemon namespace
    tessaline --HTTP/2 TLS--> 127.0.0.4:443     TUN "tlmasque0" carrying the
    (endpoint from the enrolment answer)  ====> target 10.0.0.5, kernel TCP
                                                echo servers on 45876, 45877

The MASQUE stand-in (tests/fixtures/masque_h2.py, or with quic=True the
native HTTP/3 one, TESSALINE_MASQUE_H3, on UDP 127.0.0.4:443 and the program
started with -quic) lives in the program's namespace and moves the tunnel's IP
packets to a TUN device in a second namespace made here, where a real kernel
TCP stack answers. Nothing leaves the two namespaces.
"""

import base64
import json
import os
import subprocess
import tempfile
import unittest

import harness
import signin_env

MASQUE_ADDR = "127.0.0.4"
PROXY_NAME = "proxy.tessaline.test"
CONNECT_HOST = "cloudflareaccess.com"  # the built-in connect URI's host
TUNNEL_ADDRESS = "100.96.0.7"
MASQUE_H3 = os.environ.get("TESSALINE_MASQUE_H3", "")


class TunnelEnv(signin_env.SigninEnv):
    def __init__(self, masque_args=(), proxy=False, quic=False, masque_h3=None):
        super().__init__()
        self.masque_args = list(masque_args)
        self.proxy = proxy
        self.quic = quic
        self.masque_h3 = masque_h3 or MASQUE_H3
        if quic and not os.path.exists(self.masque_h3):
            raise unittest.SkipTest(
                "TESSALINE_MASQUE_H3 does not name the built HTTP/3 stand-in")
        self.record = None
        self.daemon_ns = None
        self.masque_proc = None
        self.masque_info = None

    def before_fixtures(self):
        self.daemon_ns = self.ns.name + "-d"
        subprocess.run(["ip", "netns", "add", self.daemon_ns], check=True)
        self.ns.add_address(MASQUE_ADDR)
        self.record = os.path.join(self.root, "masque-record.jsonl")
        if self.proxy:
            # An https proxy in front of the service, trusted through the
            # test CA, reached by its own name.
            with open(os.path.join(self.ns.etc, "hosts"), "a") as f:
                f.write("%s %s\n" % (MASQUE_ADDR, PROXY_NAME))
            self.masque_args += ["--proxy", "https", "--proxy-host", CONNECT_HOST,
                                 "--proxy-cert-name", PROXY_NAME,
                                 "--ca-dir", os.path.join(self.root, "ca")]
        self.masque_args += ["--record", self.record]
        self.start_masque()
        key_file = os.path.join(self.root, "masque-key.pem")
        with open(key_file, "w") as f:
            f.write(self.masque_info["server_key"])
        self.reg_extra = ["--peer-key", key_file, "--endpoint-v4", MASQUE_ADDR + ":0",
                          "--ipv4", TUNNEL_ADDRESS]

    def start_masque(self, extra=()):
        if self.quic:
            stand_in = [self.masque_h3]
        else:
            stand_in = [signin_env.PYTHON, os.path.join(harness.FIXTURES, "masque_h2.py")]
        argv = stand_in + ["--listen", MASQUE_ADDR, "--port", "443",
                           "--server-key", os.path.join(self.root, "masque-private.pem"),
                           "--netns", self.daemon_ns, "--tunnel-address", TUNNEL_ADDRESS,
                           "--target", signin_env.TARGET] + self.masque_args + list(extra)
        self.masque_proc = self.ns.popen(argv, env=self._fixture_env())
        self.masque_info = signin_env._read_ready_line(self.masque_proc, "the MASQUE stand-in")

    def restart_masque(self, prog):
        """The service comes back with the same key, now also insisting on
        the device key that the sign-in enrolled."""
        from cryptography.hazmat.primitives import serialization
        with open(prog.device_json) as f:
            der = base64.b64decode(json.load(f)["private_key"])
        public = serialization.load_der_private_key(der, password=None).public_key()
        path = os.path.join(self.root, "device-public.pem")
        with open(path, "wb") as f:
            f.write(public.public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo))
        self.start_masque(["--device-key", path])

    def start_program(self, args=(), env_extra=None, before=None):
        if self.quic:
            args = ["-quic"] + list(args)
        return super().start_program(args, env_extra, before)

    def stop_masque(self):
        self.masque_proc.kill()
        self.masque_proc.wait(timeout=10)

    def close(self):
        super().close()
        if self.daemon_ns:
            subprocess.run(["ip", "netns", "del", self.daemon_ns], check=False)
            self.daemon_ns = None

    def proxy_env(self):
        """The program's environment for going through the proxy; the
        sign-in services stay direct."""
        return {"HTTPS_PROXY": "https://%s:%d" % (PROXY_NAME, self.masque_info["proxy_port"]),
                "NO_PROXY": "%s,%s,127.0.0.1,localhost" % (signin_env.REG_HOST,
                                                         signin_env.ACCESS_HOST)}

    def recorded(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def sign_in(self, prog):
        code, _, body = self.request("POST", "/token", body=signin_env.make_token(),
                                     headers={"Content-Type": "text/plain"})
        assert code == 200, (code, body)
        self.wait_enrolled(prog)

    def wait_connected(self, prog, timeout=90):
        def connected():
            prog.check_running()
            return self.status().get("connected") is True
        harness.wait_for(connected, timeout=timeout, interval=0.5,
                         what='"connected": true (log:\n%s)' % prog.log())

    def client(self, job, timeout=120):
        r = self.ns.run([signin_env.PYTHON, os.path.join(harness.HERE, "tcp_client.py"),
                         json.dumps(job)], timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("tcp_client failed: %s%s" % (r.stdout, r.stderr))
        return json.loads(r.stdout)


def start_connected(test_class, **env_args):
    """For setUpClass: one signed-in, connected program shared by the class's
    tests (test_class.env, test_class.prog); tearDownClass closes env."""
    harness.require_root(test_class)
    test_class.env = TunnelEnv(**env_args)
    test_class.env.__enter__()
    try:
        test_class.prog = test_class.env.start_program()
        test_class.env.sign_in(test_class.prog)
        test_class.env.wait_connected(test_class.prog)
    except BaseException:
        test_class.env.close()
        raise
