"""The tunnel over HTTP/3 (-quic): the real program, signed in, reaches the
kernel echo daemon through tessaline-masque-h3 (tests/fixtures/masque_h3),
the HTTP/3 stand-in with the same command line as masque_h2.py."""

import os
import unittest

import harness
import signin_env
import tunnel_env

MASQUE_H3 = os.environ.get("TESSALINE_MASQUE_H3", "")


class H3TunnelEnv(tunnel_env.TunnelEnv):
    def start_masque(self, extra=()):
        argv = [MASQUE_H3, "--listen", tunnel_env.MASQUE_ADDR, "--port", "443",
                "--server-key", os.path.join(self.root, "masque-private.pem"),
                "--netns", self.daemon_ns, "--tunnel-address", tunnel_env.TUNNEL_ADDRESS,
                "--target", signin_env.TARGET] + self.masque_args + list(extra)
        self.masque_proc = self.ns.popen(argv, env=self._fixture_env())
        self.masque_info = signin_env._read_ready_line(self.masque_proc, "the MASQUE stand-in")


class QuicTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_root(cls)
        if not MASQUE_H3:
            raise unittest.SkipTest("TESSALINE_MASQUE_H3 names no stand-in (run through ctest)")
        cls.env = H3TunnelEnv()
        cls.env.__enter__()
        try:
            cls.prog = cls.env.start_program(["-quic"])
            cls.env.sign_in(cls.prog)
            cls.env.wait_connected(cls.prog)
        except BaseException:
            cls.env.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_both_ports_echo_through_the_tunnel(self):
        # 3 MB: many full-sized packets, which need the path-MTU probing.
        for port in (45876, 45877):
            for size in (5, 200_000, 3_000_000):
                r = self.env.client({"do": "echo", "port": port, "bytes": size})
                self.assertTrue(r["ok"], (port, size, r))

    def test_program_says_quic_and_sends_the_extended_connect(self):
        self.assertIn("over QUIC", self.prog.log())
        connects = [e["connect"] for e in self.env.recorded() if "connect" in e]
        self.assertTrue(connects)
        self.assertEqual(connects[0]["headers"], [
            [":method", "CONNECT"], [":protocol", "cf-connect-ip"], [":scheme", "https"],
            [":authority", tunnel_env.CONNECT_HOST], [":path", "/"],
            ["capsule-protocol", "?1"]])


if __name__ == "__main__":
    unittest.main()
