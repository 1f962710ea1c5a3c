"""The benchmark's daemon: one server reached both through the tunnel and directly.

Runs inside the daemon's namespace (Debian's /usr/bin/python3). It listens
    plain TCP on --tunnel-addr ports 45876 and 45877 (what the program forwards to), and
    TLS on --direct-addr:--direct-port (the baseline, with a certificate of a test CA
    made in --ca-dir).
Every connection starts with one command byte (after any number of R, each
answered with R: the client's way to know the connection reaches the daemon):
    E              echo everything until the end of data
    S              sink: frames of a 4-byte big-endian length and that many bytes, until a
                   frame of length 0; then the byte count (8 bytes, big-endian) and close
                   (frames rather than a half-close, so plain and TLS end alike)
    G + 4 bytes    source: send for that many milliseconds (big-endian), then close
When ready it prints one JSON line: {"ca": "/path/ca.pem"}.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "fixtures"))

from testca import TestCA  # noqa: E402

CHUNK = 256 * 1024
PAYLOAD = os.urandom(CHUNK)  # random, so nothing on the way can compress it


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def serve(conn):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cmd = recv_exact(conn, 1)
        while cmd == b"R":
            conn.sendall(b"R")
            cmd = recv_exact(conn, 1)
        if cmd == b"E":
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        elif cmd == b"S":
            buf = bytearray(CHUNK)
            view = memoryview(buf)
            total = 0
            while True:
                (left,) = struct.unpack(">I", recv_exact(conn, 4))
                if left == 0:
                    break
                while left > 0:
                    n = conn.recv_into(view[:min(left, CHUNK)])
                    if n == 0:
                        raise EOFError
                    left -= n
                    total += n
            conn.sendall(struct.pack(">Q", total))
        elif cmd == b"G":
            (ms,) = struct.unpack(">I", recv_exact(conn, 4))
            deadline = time.monotonic() + ms / 1000.0
            while time.monotonic() < deadline:
                conn.sendall(PAYLOAD)
    except (OSError, EOFError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, wrap=None):
    while True:
        conn, _ = listener.accept()

        def run(conn=conn):
            if wrap is not None:
                try:
                    conn = wrap(conn)
                except OSError:
                    conn.close()
                    return
            serve(conn)

        threading.Thread(target=run, daemon=True).start()


def listen(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(512)
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tunnel-addr", required=True)
    p.add_argument("--direct-addr", required=True)
    p.add_argument("--direct-port", type=int, default=45443)
    p.add_argument("--ca-dir", required=True)
    args = p.parse_args()

    ca = TestCA(args.ca_dir)
    leaf = ca.issue("daemon", ips=[args.direct_addr])
    ctx = ca.server_context(leaf)
    for port in (45876, 45877):
        threading.Thread(target=accept_loop, args=(listen(args.tunnel_addr, port),),
                         daemon=True).start()
    direct = listen(args.direct_addr, args.direct_port)
    threading.Thread(target=accept_loop,
                     args=(direct, lambda c: ctx.wrap_socket(c, server_side=True)),
                     daemon=True).start()
    print(json.dumps({"ca": ca.cert_path}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
