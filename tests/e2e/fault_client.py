"""A TCP client for the fault tests, run inside the test's namespace.

    python3 fault_client.py JOB_JSON

Unlike tcp_client.py it reports a broken connection as its result instead of
failing, since breaking connections is what these tests do. Jobs (one JSON
object; prints JSON lines, the last one the result):
    {"do": "echo", "port": P, "bytes": N}
        sends N random bytes and reads them back; {"ok": bool, "got": n, "ended": why}
    {"do": "stream", "port": P, "seconds": S}
        echoes 16 KiB at a time until S seconds have passed or the connection
        breaks; prints {"started": true} once the first round trip is done, then
        {"ok": bool, "moved": n, "ended": why}; ok means it ran the whole time
    {"do": "closed", "port": P, "send": N}
        connects, sends N bytes (none by default) and reads until the
        connection ends; {"closed": bool, "how": "refused"|"eof"|"reset"|..., "got": n}
Every wait is bounded (WAIT_S), so a connection that neither works nor ends
shows as {"ended": "timed out"} rather than a hang.
"""

import json
import os
import socket
import sys
import threading
import time

WAIT_S = 90
CHUNK = 16384


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def why(e):
    if isinstance(e, socket.timeout):
        return "timed out"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    return "error: %s" % e


def read_exactly(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(65536, n - len(out)))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def echo(job):
    data = os.urandom(job["bytes"])
    got = b""
    try:
        s = connect(job["port"])
        errors = []

        def write():
            try:
                s.sendall(data)
            except OSError as e:
                errors.append(e)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            got = read_exactly(s, len(data))
            ended = "done"
        except EOFError:
            ended = "eof"
        writer.join()
        s.close()
    except OSError as e:
        ended = why(e)
    return {"ok": got == data, "got": len(got), "ended": ended}


def stream(job):
    moved = 0
    deadline = time.monotonic() + job["seconds"]
    try:
        s = connect(job["port"])
        while True:
            chunk = os.urandom(CHUNK)
            s.sendall(chunk)
            if read_exactly(s, CHUNK) != chunk:
                return {"ok": False, "moved": moved, "ended": "wrong bytes"}
            if moved == 0:
                print(json.dumps({"started": True}), flush=True)
            moved += CHUNK
            if time.monotonic() >= deadline:
                return {"ok": True, "moved": moved, "ended": "done"}
    except EOFError:
        return {"ok": False, "moved": moved, "ended": "eof"}
    except OSError as e:
        return {"ok": False, "moved": moved, "ended": why(e)}


def closed(job):
    got = 0
    try:
        s = connect(job["port"])
        if job.get("send"):
            s.sendall(os.urandom(job["send"]))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return {"closed": True, "how": "eof", "got": got}
            got += len(chunk)
    except OSError as e:
        how = why(e)
        return {"closed": how != "timed out", "how": how, "got": got}


def main():
    job = json.loads(sys.argv[1])
    result = {"echo": echo, "stream": stream, "closed": closed}[job["do"]](job)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
