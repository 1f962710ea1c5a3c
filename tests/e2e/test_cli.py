"""The command line and the single-instance guard, seen from outside."""

import os
import socket
import subprocess
import time
import unittest

import harness

FLAG_TABLE = [
    ("dir", "string", "folder for the device key and the log"),
    ("team", "string", "Zero Trust team name (<team>.cloudflareaccess.com)"),
    ("target", "string", "private address of the browser daemon"),
    ("quic", None, "connect to Cloudflare over QUIC (UDP) instead of HTTP/2 (TCP)"),
    ("no-browser", None, "do not open the browser for the first sign-in"),
    ("no-tray", None, "run without the tray icon (servers, tests)"),
    ("cleanup", None,
     "uninstaller: undo the sign-in link handler (and with -purge forget the device key)"),
    ("purge", None, "with -cleanup: also delete the device key and the log"),
    ("autostart", None, "started with Windows (quiet start)"),
    ("port-shift", "int", "testing only: listen on daemon port + N"),
    ("bind", "string",
     "local address for the forwarded daemon ports (the ports must match the daemon's)"),
]
NO_TEAM = "Tessaline: this build has no team / target. Run with -team <name> -target <ip>.\n"


class CommandLine(unittest.TestCase):
    """Runs that end before any port is touched need no namespace."""

    def setUp(self):
        if not harness.BIN:
            self.skipTest("TESSALINE_BIN not set")
        self.box = harness.Sandbox()

    def tearDown(self):
        self.box.close()

    def run_bin(self, *args, timeout=30):
        return subprocess.run([harness.BIN] + list(args), capture_output=True, text=True,
                              env=self.box.env(), timeout=timeout)

    def assert_usage(self, stderr):
        lines = stderr.splitlines()
        self.assertTrue(lines[0].startswith("Usage of "), stderr)
        names = [l.strip().split()[0][1:] for l in lines if l.startswith("  -")]
        self.assertEqual(names, [f[0] for f in FLAG_TABLE])
        for name, kind, text in FLAG_TABLE:
            head = "  -" + name + (" " + kind if kind else "")
            self.assertIn(head + "\n    \t" + text, stderr)
        self.assertIn('(default "127.0.0.1")', stderr)
        self.assertIn('(default "%s")' % self.box.data_dir, stderr)

    def test_help_prints_usage_and_exits_0(self):
        for flag in ("-h", "-help", "--help", "--h"):
            r = self.run_bin(flag)
            self.assertEqual(r.returncode, 0, flag)
            self.assertEqual(r.stdout, "")
            self.assert_usage(r.stderr)

    def test_flag_errors_exit_2_with_message_and_usage(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-port-shift", "abc"], 'invalid value "abc" for flag -port-shift: parse error'),
            (["-port-shift=1.5"], 'invalid value "1.5" for flag -port-shift: parse error'),
            (["-quic=maybe"], 'invalid boolean value "maybe" for -quic: parse error'),
            (["-dir"], "flag needs an argument: -dir"),
            # Last argument: no hand-over, and the parser meets it as a flag.
            (["-team", "t", "--warp-url"], "flag provided but not defined: -warp-url"),
        ]
        for args, message in cases:
            r = self.run_bin(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stderr.splitlines()[0], message)
            self.assert_usage("\n".join(r.stderr.splitlines()[1:]) + "\n")
        self.assertFalse(os.path.exists(self.box.data_dir))

    def test_team_and_target_are_checked(self):
        for args in (["-target", "10.0.0.5"],
                     ["-team", "acme"],
                     ["-team", "acme", "-target", ""],
                     ["-dir", os.path.join(self.box.root, "d"), "keygen"]):
            r = self.run_bin(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, NO_TEAM)
        self.assertFalse(os.path.exists(self.box.data_dir))

    def test_values_given_but_unusable_are_flag_errors(self):
        # A target that was given is no build without one; a shift that
        # leaves the port range once overflowed in the forwarded ports.
        shift = "moves daemon port %d outside 1-65535"
        cases = [
            (["-team", "acme", "-target", "10.0.0.300"],
             'invalid value "10.0.0.300" for flag -target: not an IP address'),
            (["-team", "acme", "-target", "daemon.example"],
             'invalid value "daemon.example" for flag -target: not an IP address'),
            (["-team", "acme", "-target", "fe80::1%eth0"],
             'invalid value "fe80::1%eth0" for flag -target: not an IP address'),
            (["-team", "a", "-target", "not-an-ip"],
             'invalid value "not-an-ip" for flag -target: not an IP address'),
            (["-target", "not-an-ip"],
             'invalid value "not-an-ip" for flag -target: not an IP address'),
            (["-team", "a", "-target", "10.0.0.5", "-port-shift=9223372036854775807"],
             'invalid value "9223372036854775807" for flag -port-shift: ' + shift % 45876),
            (["-team", "a", "-target", "10.0.0.5", "-port-shift=-9223372036854775808"],
             'invalid value "-9223372036854775808" for flag -port-shift: ' + shift % 45876),
            (["-team", "a", "-target", "10.0.0.5", "-port-shift", "19659"],
             'invalid value "19659" for flag -port-shift: ' + shift % 45877),
            (["-team", "a", "-target", "10.0.0.5", "-port-shift", "-45876"],
             'invalid value "-45876" for flag -port-shift: ' + shift % 45876),
        ]
        for args, message in cases:
            r = self.run_bin(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "", args)
            self.assertEqual(r.stderr.splitlines()[0], message)
            self.assert_usage("\n".join(r.stderr.splitlines()[1:]) + "\n")
        self.assertFalse(os.path.exists(self.box.data_dir))

    def test_cleanup_works_without_team_and_target(self):
        r = self.run_bin("-cleanup")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.box.data_dir), "clean-up must not create the folder")

    def test_warp_url_anywhere_hands_over(self):
        # Nothing listens on the status port in this fresh namespace-less run
        # unless another test's instance does, so use a namespace of our own.
        harness.require_root(self)
        ns = harness.Netns()
        try:
            r = ns.run([harness.BIN, "-dir", os.path.join(self.box.root, "d"), "--warp-url",
                        "com.cloudflare.warp://x/auth?token=abc"], env=self.box.env())
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("Tessaline is not running: start it first, then sign in again.", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.box.root, "d")))
        finally:
            ns.close()

    def test_data_folder_failure_is_fatal(self):
        blocker = os.path.join(self.box.root, "file")
        open(blocker, "w").close()
        r = self.run_bin("-team", "acme", "-target", "10.0.0.5", "-no-tray",
                         "-dir", os.path.join(blocker, "sub"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("[Tessaline] mkdir", r.stderr)


class SingleInstance(unittest.TestCase):
    """Two copies in one namespace share 127.0.0.1:45880."""

    def setUp(self):
        harness.require_root(self)
        self.ns = harness.Netns()
        self.box = harness.Sandbox()

    def tearDown(self):
        self.ns.close()
        self.box.close()

    def start(self, *extra):
        return self.ns.popen([harness.BIN, "-team", "acme", "-target", "10.0.0.5", "-no-tray",
                              "-no-browser"] + list(extra), env=self.box.env())

    def hold_port(self):
        """A plain listener on 127.0.0.1:45880 inside the namespace."""
        return self.ns.popen(["python3", "-c",
                              "import socket,sys,time\n"
                              "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind(('127.0.0.1',45880)); s.listen(); print('held', flush=True)\n"
                              "sys.stdin.readline()"],
                             stdin=subprocess.PIPE)

    def test_ipv6_target_passes_and_start_line_is_logged(self):
        p = self.ns.popen([harness.BIN, "-team", "acme", "-target", "fd00::5", "-no-tray",
                           "-no-browser"], env=self.box.env())
        harness.wait_for(lambda: "Tessaline 0.3.2, team acme" in self.box.log(), what="start line")
        self.assertIsNone(p.poll())
        mode = os.stat(self.box.data_dir).st_mode & 0o777
        self.assertEqual(mode, 0o700)

    def test_second_start_waits_out_the_guard_and_exits_0(self):
        holder = self.hold_port()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        second = self.start()
        code = second.wait(timeout=40)
        self.assertEqual(code, 0, second.stderr.read())
        self.assertEqual(self.box.log().count("Tessaline 0.3.2, team acme"), 1)
        # It gave up without serving: the holder still has the port, and the
        # second copy never got as far as its sign-in task.
        self.assertIsNone(holder.poll())
        self.assertNotIn("first start", self.box.log())

    def test_restart_takes_over_once_the_port_is_freed(self):
        holder = self.hold_port()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        newcomer = self.start()
        harness.wait_for(lambda: "Tessaline 0.3.2, team acme" in self.box.log(), what="start line")
        time.sleep(2)
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(timeout=10)
        harness.wait_for(lambda: harness.port_listening(self.ns, 45880), timeout=15,
                         what="the newcomer to serve 127.0.0.1:45880")
        self.assertIsNone(newcomer.poll(), "the newcomer must keep running")


if __name__ == "__main__":
    unittest.main()
