"""The forwarded ports through the real tunnel, seen from outside."""

import os
import time
import unittest

import harness
import signin_env
import tunnel_env


class Tunnel(unittest.TestCase):
    """One signed-in program, its tunnel up over HTTP/2, shared by the cases below."""
    QUIC = False

    @classmethod
    def setUpClass(cls):
        tunnel_env.start_connected(cls, quic=cls.QUIC)

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_both_ports_echo_through_the_tunnel(self):
        # 3 MB: many full-sized packets (over QUIC they need the path's MTU probed).
        for port in (45876, 45877):
            for size in (5, 200_000, 3_000_000):
                r = self.env.client({"do": "echo", "port": port, "bytes": size})
                self.assertTrue(r["ok"], (port, size, r))

    def test_local_half_close_reaches_the_daemon_and_the_answer_still_arrives(self):
        # The echo daemon answers everything and closes only once it has seen
        # our end of data: all of it back, then the end, means both crossed.
        r = self.env.client({"do": "half-close", "port": 45876, "bytes": 100_000})
        self.assertTrue(r["ok"], r)

    def test_daemon_closing_first_closes_the_local_side(self):
        r = self.env.client({"do": "close-first", "port": 45877})
        self.assertEqual(r["got"], "bye")
        self.assertTrue(r["eof"])

    def test_connect_request_carries_no_user_agent(self):
        connects = [e["connect"] for e in self.env.recorded() if "connect" in e]
        self.assertTrue(connects)
        names = {k.lower() for k, _ in connects[0]["headers"]}
        self.assertNotIn("user-agent", names)
        headers = dict((k.lower(), v) for k, v in connects[0]["headers"])
        self.assertEqual(headers.get(":method"), "CONNECT")
        if self.QUIC:
            # The extended CONNECT, with exactly these fields in this order.
            self.assertEqual(connects[0]["headers"], [
                [":method", "CONNECT"], [":protocol", "cf-connect-ip"], [":scheme", "https"],
                [":authority", "cloudflareaccess.com"], [":path", "/"],
                ["capsule-protocol", "?1"]])
            settings = [e["settings"] for e in self.env.recorded() if "settings" in e]
            self.assertTrue(settings)
            self.assertIn([0x33, 1], settings[0])
            self.assertIn([0x276, 1], settings[0])
            return
        self.assertEqual(headers.get(":authority"), "cloudflareaccess.com:443")
        self.assertEqual(headers.get("cf-connect-proto"), "cf-connect-ip")
        self.assertEqual(headers.get("pq-enabled"), "false")

    def test_status_and_page_show_the_connection(self):
        status = self.env.status()
        self.assertTrue(status["enrolled"])
        self.assertTrue(status["connected"])
        self.assertIsInstance(status["rttMs"], int)
        self.assertEqual(status["error"], "")
        log = self.prog.log()
        self.assertIn("connecting to Cloudflare 127.0.0.4:443 over %s"
                      % ("QUIC" if self.QUIC else "HTTP/2"), log)
        self.assertIn("Connected to MASQUE server", log)
        self.assertRegex(log, r"daemon reachable through Cloudflare \(\d+ ms\)")
        if signin_env.browser_missing():
            self.skipTest(signin_env.browser_missing())
        shot = os.path.join(signin_env.build_dir(), "e2e-artifacts",
                            "tunnel-connected%s.png" % ("-quic" if self.QUIC else ""))
        os.makedirs(os.path.dirname(shot), exist_ok=True)
        r = self.env.browser([
            {"do": "open", "path": "/"},
            {"do": "wait", "shown": ["h1", "div.mut", "conn", "howto"],
             "text": {"state": "Подключено через Cloudflare"}},
            {"do": "screenshot", "path": shot},
        ])
        self.assertTrue(r["ok"], r)


class TunnelThroughProxy(unittest.TestCase):
    def test_https_proxy_carries_the_tunnel(self):
        harness.require_root(self)
        env = tunnel_env.TunnelEnv(proxy=True)
        env.__enter__()
        self.addCleanup(env.close)
        prog = env.start_program(env_extra=env.proxy_env())
        env.sign_in(prog)
        env.wait_connected(prog)
        r = env.client({"do": "echo", "port": 45876, "bytes": 50_000})
        self.assertTrue(r["ok"], r)
        proxied = [e["proxy"]["request"] for e in env.recorded() if "proxy" in e]
        self.assertIn("CONNECT cloudflareaccess.com:443 HTTP/1.1", proxied)


class TunnelRecovery(unittest.TestCase):
    QUIC = False

    def setUp(self):
        harness.require_root(self)
        self.env = tunnel_env.TunnelEnv(quic=self.QUIC)
        self.env.__enter__()
        self.addCleanup(self.env.close)

    def test_service_restart_is_survived_without_restarting_the_program(self):
        prog = self.env.start_program()
        self.env.sign_in(prog)
        self.env.wait_connected(prog)
        self.env.stop_masque()
        # Over QUIC nothing tells a client that its service died: the loss
        # shows when the idle timeout runs out.
        harness.wait_for(lambda: "Tunnel connection lost:" in prog.log(), timeout=120,
                         what="the loss to be noticed")
        harness.wait_for(lambda: self.env.status().get("connected") is False, timeout=120,
                         what="the probe to notice")
        self.env.restart_masque(prog)
        self.env.wait_connected(prog, timeout=240)
        r = self.env.client({"do": "echo", "port": 45876, "bytes": 10_000})
        self.assertTrue(r["ok"], r)
        log = prog.log()
        self.assertGreaterEqual(log.count("Connected to MASQUE server"), 2)
        self.assertIn("Tunnel idle. Waiting for outbound activity before reconnecting...", log)


class TunnelQuic(Tunnel):
    """The same cases with -quic: HTTP/3 over QUIC to the UDP endpoint."""
    QUIC = True


class TunnelRecoveryQuic(TunnelRecovery):
    QUIC = True


if __name__ == "__main__":
    unittest.main()
