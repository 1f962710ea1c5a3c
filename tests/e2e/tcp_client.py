"""A TCP client for the end-to-end tests, run inside the test's namespace.

    python3 tcp_client.py JOB_JSON

Jobs (one JSON object; prints one JSON result):
    {"do": "echo", "port": P, "bytes": N}
        sends N pseudo-random bytes, reads them back; {"ok": bool, "got": n}
    {"do": "half-close", "port": P, "bytes": N}
        sends N bytes, shuts down its sending side, then reads until the peer
        ends; {"ok": bool, "got": n, "eof": bool}
    {"do": "hold", "port": P, "seconds": S}
        connects and checks an echo round trip once at the start and once
        after S seconds on the same connection; {"first": bool, "second": bool}
    {"do": "close-first", "port": P}
        the daemon answers "bye" and closes while we still hold our side open;
        {"got": text, "eof": bool}
    {"do": "refused-or-closed", "port": P}
        {"closed": bool}: the connection ended without data
"""

import json
import os
import random
import socket
import sys
import threading
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def payload(n):
    rnd = random.Random(n)
    return bytes(rnd.getrandbits(8) for _ in range(n)) if n < 65536 else os.urandom(n)


def read_exactly(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(65536, n - len(out)))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_to_end(s):
    out = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(out)
        out += chunk


def main():
    job = json.loads(sys.argv[1])
    port = job["port"]
    if job["do"] == "echo":
        data = payload(job["bytes"])
        s = connect(port)
        writer = threading.Thread(target=s.sendall, args=(data,))
        writer.start()
        got = read_exactly(s, len(data))
        writer.join()
        s.close()
        print(json.dumps({"ok": got == data, "got": len(got)}))
    elif job["do"] == "half-close":
        data = payload(job["bytes"])
        s = connect(port)
        writer = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)))
        writer.start()
        got = read_to_end(s)
        writer.join()
        print(json.dumps({"ok": got == data, "got": len(got), "eof": True}))
    elif job["do"] == "hold":
        s = connect(port)
        s.sendall(b"first")
        first = read_exactly(s, 5) == b"first"
        time.sleep(job["seconds"])
        s.sendall(b"second")
        second = read_exactly(s, 6) == b"second"
        print(json.dumps({"first": first, "second": second}))
    elif job["do"] == "close-first":
        s = connect(port)
        s.sendall(b"close-first")
        got = read_to_end(s)
        print(json.dumps({"got": got.decode(errors="replace"), "eof": True}))
    elif job["do"] == "refused-or-closed":
        try:
            s = connect(port)
            s.settimeout(30)
            closed = s.recv(1) == b""
        except (ConnectionResetError, ConnectionRefusedError):
            closed = True
        print(json.dumps({"closed": closed}))


if __name__ == "__main__":
    main()
