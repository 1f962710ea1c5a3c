"""One measurement against the benchmark's daemon, run inside the program's namespace.

    python3 bench_client.py JOB_JSON

JOB: {"do": "up"|"down"|"rtt"|"hold"|"first", "host": ADDR, "port": N, "tls_ca": PEM or null,
      "conns": N, "seconds": S, "rounds": N, "size": N}
Prints one JSON line with the result. "rtt" stops after "rounds" round trips or
"seconds" seconds, whichever comes first. "hold" opens the connections
(several at a time, so a long round trip does not make it slow), prints
{"open": N} and keeps them until a line arrives on standard input. "first"
connects, sends one byte to echo and times the answer, with time.monotonic()
(CLOCK_MONOTONIC, the clock the benchmark's other processes use too).
"""

import concurrent.futures
import json
import socket
import ssl
import statistics
import struct
import sys
import threading
import time

CHUNK = bytes(range(256)) * 256  # 64 KiB
FRAME = struct.pack(">I", len(CHUNK)) + CHUNK


def connect(job):
    s = socket.create_connection((job["host"], job["port"]), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if job.get("tls_ca"):
        ctx = ssl.create_default_context(cafile=job["tls_ca"])
        s = ctx.wrap_socket(s, server_hostname=job["host"])
    return s


def reach_daemon(s):
    """Through the tunnel connect() returns before the program has reached
    the daemon; a bulk run starts its clock only once it has, as the direct
    path's connect() (and TLS handshake) already has."""
    s.sendall(b"R")
    recv_exact(s, 1)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def up_one(job, out, i, start):
    s = connect(job)
    reach_daemon(s)
    start.wait()
    t0 = time.monotonic()
    s.sendall(b"S")
    deadline = t0 + job["seconds"]
    while time.monotonic() < deadline:
        s.sendall(FRAME)
    s.sendall(struct.pack(">I", 0))
    (got,) = struct.unpack(">Q", recv_exact(s, 8))
    out[i] = (got, time.monotonic() - t0)
    s.close()


def down_one(job, out, i, start):
    s = connect(job)
    reach_daemon(s)
    buf = bytearray(256 * 1024)
    start.wait()
    t0 = time.monotonic()
    s.sendall(b"G" + struct.pack(">I", int(job["seconds"] * 1000)))
    total = 0
    while True:
        try:
            n = s.recv_into(buf)
        except ssl.SSLError:
            break  # the server closed without close_notify: the data is all in
        if n == 0:
            break
        total += n
    out[i] = (total, time.monotonic() - t0)
    s.close()


def bulk(job, fn):
    n = job.get("conns", 1)
    out = [None] * n
    start = threading.Event()
    threads = [threading.Thread(target=fn, args=(job, out, i, start)) for i in range(n)]
    for t in threads:
        t.start()
    start.set()
    for t in threads:
        t.join()
    if any(r is None for r in out):
        raise RuntimeError("a connection failed")
    total = sum(r[0] for r in out)
    wall = max(r[1] for r in out)
    return {"bytes": total, "seconds": wall, "mbps": total / wall / 1e6}


def rtt(job):
    s = connect(job)
    msg = b"x" * job.get("size", 64)
    # One round untimed: through the tunnel the first also waits for the
    # program's own connection to the daemon, which the direct path made in
    # connect().
    s.sendall(b"E" + msg)
    recv_exact(s, len(msg))
    times = []
    deadline = time.monotonic() + job.get("seconds", 3600)
    while len(times) < job["rounds"] and (len(times) < 10 or time.monotonic() < deadline):
        t0 = time.monotonic()
        s.sendall(msg)
        recv_exact(s, len(msg))
        times.append(time.monotonic() - t0)
    s.close()
    times.sort()
    return {"median_us": statistics.median(times) * 1e6,
            "p99_us": times[min(len(times) - 1, int(len(times) * 0.99))] * 1e6,
            "rounds": len(times)}


def hold(job):
    def open_one(i):
        s = connect(job)
        msg = b"hello %04d" % i
        s.sendall(b"E" + msg)
        recv_exact(s, len(msg))
        return s

    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        socks = list(pool.map(open_one, range(job["conns"])))
    print(json.dumps({"open": len(socks)}), flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    return {"closed": len(socks)}


def first(job):
    t0 = time.monotonic()
    s = connect(job)
    s.sendall(b"Ex")
    recv_exact(s, 1)
    t1 = time.monotonic()
    s.close()
    return {"t_connect": t0, "t_first_byte": t1}


def main():
    job = json.loads(sys.argv[1])
    do = job["do"]
    if do == "up":
        r = bulk(job, up_one)
    elif do == "down":
        r = bulk(job, down_one)
    elif do == "rtt":
        r = rtt(job)
    elif do == "hold":
        r = hold(job)
    elif do == "first":
        r = first(job)
    else:
        raise SystemExit("unknown job " + do)
    print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
