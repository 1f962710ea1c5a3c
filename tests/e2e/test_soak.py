"""A short soak: tunnel reconnects and forwarded connections in a bounded loop
leave the program's descriptors, threads and memory where the warm-up left
them. The long run is `scripts/bench --soak`; both drive bench/soak.py."""

import os
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(harness.HERE)), "bench"))

import soak  # noqa: E402
import tunnel_bench  # noqa: E402

# The program's reconnect pause (5 s) makes a cycle; 18 of them keep the test
# under two minutes, and 14 after the warm-up are enough for a descriptor or
# a thread lost per reconnect to show.
CYCLES = 18
WARMUP = 4
CONNS = 1000


class Soak(unittest.TestCase):
    def test_reconnects_and_connections_leave_no_growth(self):
        harness.require_root(self)
        peer = tunnel_bench.bench_binary(None, "TESSALINE_PEER_BIN", tunnel_bench.PEER_TARGET)
        if not os.access(peer, os.X_OK):
            self.skipTest("no %s: build the %s target" % (peer, tunnel_bench.PEER_TARGET))
        with soak.SoakWorld(peer) as world:
            result = soak.run(world, CYCLES, CONNS, parallel=8, warmup=WARMUP, every=6)
            log = world.prog.log()
        report = "\n" + soak.table(result)
        self.assertEqual(result["cycles"], CYCLES, report)
        self.assertEqual((result["conns_ok"], result["conns_failed"]), (CONNS, 0),
                         "%s\n%s" % (result["conn_errors"], report))
        self.assertGreaterEqual(log.count("Connected to MASQUE server"), CYCLES + 1)
        warm, end = soak.by_label(result, "warm-up"), soak.by_label(result, "end")
        self.assertLessEqual(end["fds"], warm["fds"], report)
        self.assertLessEqual(end["threads"], warm["threads"], report)
        # lwIP keeps each closed connection in TIME_WAIT for two minutes
        # (about 1.5 kB each), longer than this run: the 750 after the
        # warm-up hold about 1.1 MiB. A leak of a few kilobytes per
        # connection, or of 64 kB per reconnect, on top would pass 2 MiB;
        # smaller ones are for the long soak to show.
        self.assertLessEqual(end["rss_kb"], warm["rss_kb"] + 2048, report)
        flat, reasons = soak.verdict(result)
        self.assertTrue(flat, "%s%s" % (reasons, report))


if __name__ == "__main__":
    unittest.main()
