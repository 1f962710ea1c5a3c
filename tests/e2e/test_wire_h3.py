"""HTTP/3 mode on the wire, read by tools we did not write.

tshark captures one HTTP/3 session of the real program on loopback and
decrypts it with the TLS key log that GnuTLS writes for SSLKEYLOGFILE. This
tshark decodes QUIC, the HTTP/3 frames and SETTINGS and the DATAGRAM frames,
but not QPACK: the request's field section is taken from tshark's HEADERS
frame and decoded with nghttp3's QPACK decoder through ctypes.
"""

import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
import tunnel_env

H3_DATAGRAM = 0x33
CONNECT_IP_SETTING = 0x276


class _Vec(ctypes.Structure):
    _fields_ = [("base", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t)]


class _QpackNv(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("value", ctypes.c_void_p),
                ("token", ctypes.c_int32), ("flags", ctypes.c_uint8)]


def qpack_decode_request(field_section, stream_id=0):
    """The (name, value) list of one request field section, by nghttp3."""
    lib = ctypes.CDLL(ctypes.util.find_library("nghttp3") or "libnghttp3.so.3")
    lib.nghttp3_rcbuf_get_buf.restype = _Vec
    lib.nghttp3_rcbuf_get_buf.argtypes = [ctypes.c_void_p]
    lib.nghttp3_mem_default.restype = ctypes.c_void_p
    lib.nghttp3_rcbuf_decref.argtypes = [ctypes.c_void_p]
    lib.nghttp3_qpack_decoder_new.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                              ctypes.c_size_t, ctypes.c_void_p]
    lib.nghttp3_qpack_stream_context_new.argtypes = [ctypes.POINTER(ctypes.c_void_p),
                                                     ctypes.c_int64, ctypes.c_void_p]
    lib.nghttp3_qpack_stream_context_del.argtypes = [ctypes.c_void_p]
    lib.nghttp3_qpack_decoder_del.argtypes = [ctypes.c_void_p]
    lib.nghttp3_qpack_decoder_read_request.restype = ctypes.c_ssize_t
    lib.nghttp3_qpack_decoder_read_request.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_QpackNv),
        ctypes.POINTER(ctypes.c_uint8), ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    decoder = ctypes.c_void_p()
    sctx = ctypes.c_void_p()
    mem = lib.nghttp3_mem_default()
    assert lib.nghttp3_qpack_decoder_new(ctypes.byref(decoder), 0, 0, mem) == 0
    assert lib.nghttp3_qpack_stream_context_new(ctypes.byref(sctx), stream_id, mem) == 0

    def text(rcbuf):
        v = lib.nghttp3_rcbuf_get_buf(rcbuf)
        return ctypes.string_at(v.base, v.len).decode()

    fields = []
    try:
        data = bytes(field_section)
        while True:
            nv = _QpackNv()
            flags = ctypes.c_uint8(0)
            n = lib.nghttp3_qpack_decoder_read_request(decoder, sctx, ctypes.byref(nv),
                                                       ctypes.byref(flags), data, len(data), 1)
            if n < 0:
                raise AssertionError("nghttp3 cannot decode the field section: %d" % n)
            data = data[n:]
            if flags.value & 0x01:  # EMIT
                fields.append((text(nv.name), text(nv.value)))
                lib.nghttp3_rcbuf_decref(nv.name)
                lib.nghttp3_rcbuf_decref(nv.value)
            if flags.value & 0x02 or (n == 0 and not flags.value & 0x01):  # FINAL or stuck
                break
    finally:
        lib.nghttp3_qpack_stream_context_del(sctx)
        lib.nghttp3_qpack_decoder_del(decoder)
    return fields


def _hex_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


class WireH3(unittest.TestCase):
    def test_settings_connect_and_datagrams_as_tshark_decodes_them(self):
        harness.require_root(self)
        if not shutil.which("tshark"):
            self.skipTest("tshark is not installed")
        env = tunnel_env.TunnelEnv(quic=True)
        env.__enter__()
        self.addCleanup(env.close)
        keylog = os.path.join(env.root, "tls-keys.log")
        capture = os.path.join(env.root, "h3.pcapng")
        cap_log = open(os.path.join(env.root, "tshark.log"), "w")
        self.addCleanup(cap_log.close)
        tshark = env.ns.popen(["tshark", "-n", "-i", "lo", "-f", "udp port 443", "-w", capture],
                              stdout=cap_log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: tshark.poll() is None and tshark.kill())
        harness.wait_for(lambda: os.path.exists(capture) and os.path.getsize(capture) > 0,
                         timeout=30, what="tshark to start capturing")

        prog = env.start_program(env_extra={"SSLKEYLOGFILE": keylog})
        env.sign_in(prog)
        env.wait_connected(prog)
        r = env.client({"do": "echo", "port": 45876, "bytes": 2000})
        self.assertTrue(r["ok"], r)
        time.sleep(1)  # the last packets reach the capture file
        tshark.send_signal(signal.SIGINT)
        tshark.wait(timeout=30)

        decoded = subprocess.run(
            ["tshark", "-n", "-r", capture, "-o", "tls.keylog_file:" + keylog, "-T", "json",
             "-J", "udp quic http3", "-Y", "quic"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        # tshark's JSON repeats keys (one "http3.settings" per entry): keep
        # every object as its list of pairs.
        packets = json.loads(decoded.stdout or "[]", object_pairs_hook=list)
        from_client = [p for p in packets
                       if any(("udp.dstport", "443") in obj for obj in _objects(p))]
        self.assertTrue(from_client, "no QUIC packets from the program in the capture")
        if not any(("http3.frame_type", "4") in obj for p in from_client for obj in _objects(p)):
            self.skipTest("tshark could not decrypt the capture with the key log "
                          "(no HTTP/3 SETTINGS frame decoded)")

        settings, headers, datagrams = {}, [], []
        for obj in (o for p in from_client for o in _objects(p)):
            fields = dict(obj)
            if "http3.settings.id" in fields:
                settings[int(fields["http3.settings.id"])] = int(fields["http3.settings.value"])
            if fields.get("http3.frame_type") == "1":
                headers.append(_hex_bytes(fields["http3.frame_payload"]))
            if "quic.dg" in fields:
                datagrams.append(_hex_bytes(fields["quic.dg"]))

        self.assertEqual(settings.get(H3_DATAGRAM), 1, settings)
        self.assertEqual(settings.get(CONNECT_IP_SETTING), 1, settings)
        self.assertEqual(len(headers), 1, "one request HEADERS frame from the program")
        self.assertEqual(qpack_decode_request(headers[0]), [
            (":method", "CONNECT"), (":protocol", "cf-connect-ip"), (":scheme", "https"),
            (":authority", "cloudflareaccess.com"), (":path", "/"), ("capsule-protocol", "?1")])
        self.assertTrue(datagrams, "no DATAGRAM frames from the program")
        for d in datagrams:
            # Quarter stream ID 0 (the first request stream), context ID 0, an IPv4 packet.
            self.assertEqual(d[:2], b"\x00\x00", d[:8].hex())
            self.assertEqual(d[2] >> 4, 4, d[:8].hex())


def _objects(node):
    """Every JSON object below node, each a list of (key, value) pairs."""
    if isinstance(node, list):
        if all(isinstance(p, tuple) and len(p) == 2 for p in node) and node:
            yield node
            for _, v in node:
                yield from _objects(v)
        else:
            for v in node:
                yield from _objects(v)


if __name__ == "__main__":
    unittest.main()
