"""Short forwarded connections for the soak, run inside the program's namespace.

    python3 soak_client.py

Reads one command per line on standard input and answers each with one JSON
line, so one process serves a whole soak:
    conns N P [PORT,...]   N connections, P at a time, spread over the ports
                           (default 45876,45877): each connects, sends a
                           few bytes, reads them back and closes;
                           {"ok": n, "failed": n, "errors": {text: count}}
    wake PORT              one such connection with a long timeout (the one
                           that wakes an idle tunnel); {"ok": bool, "error": text}
The daemon is tests/fixtures/echo_daemon.py: it echoes what it gets.
"""

import collections
import concurrent.futures
import json
import os
import socket
import sys

from bench_client import recv_exact  # found beside this file

TIMEOUT = 30.0


def one(port, size, timeout=TIMEOUT):
    data = os.urandom(size)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(data)
        got = recv_exact(s, size)
    if got != data:
        raise ValueError("echo differs")


def describe(exc):
    return "%s: %s" % (type(exc).__name__, exc)


def conns(n, parallel, ports):
    errors = collections.Counter()
    ok = 0

    def job(i):
        # Sizes from a few bytes to a little over one segment.
        one(ports[i % len(ports)], 16 + (i * 97) % 1500)

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for f in [pool.submit(job, i) for i in range(n)]:
            try:
                f.result()
                ok += 1
            except Exception as e:  # noqa: BLE001 - counted and reported
                errors[describe(e)] += 1
    return {"ok": ok, "failed": sum(errors.values()), "errors": dict(errors)}


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "conns":
            ports = [int(p) for p in words[3].split(",")] if len(words) > 3 else [45876, 45877]
            r = conns(int(words[1]), int(words[2]), ports)
        elif words[0] == "wake":
            try:
                one(int(words[1]), 32, timeout=120)
                r = {"ok": True, "error": ""}
            except Exception as e:  # noqa: BLE001 - reported
                r = {"ok": False, "error": describe(e)}
        else:
            r = {"error": "unknown command " + words[0]}
        print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
