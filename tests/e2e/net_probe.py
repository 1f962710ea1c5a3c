"""Hostile clients for the security tests, run inside the test's namespace.

    python3 net_probe.py JOB_JSON

Jobs (one JSON object; prints one JSON result):
    {"do": "raw", "port": P, "requests": [TEXT, ...]}
        each TEXT sent as it stands on a connection of its own, the answer
        read to the end; [{"status": n or null, "headers": {lower name: value},
        "body": text}, ...]
    {"do": "trickle", "port": P, "clients": [{"text": T, "at_once": N, "interval": S}, ...]}
        all clients at once: each sends the first N bytes of T, then one byte
        every S seconds, and stops when the server ends the connection;
        [{"sent": bytes sent, "of": len(T), "answer": first line or "",
          "closed": bool, "seconds": s}, ...]
    {"do": "flood", "port": P, "conns": N, "echo": BYTES or 0, "check_after": S1, "hold": S2}
        N connections at once; with echo each sends BYTES and reads them back;
        S1 seconds later those the server has ended are counted; all are held
        open S2 seconds more, then closed. {"connected": n, "refused": n,
        "echoed": n, "closed": n (ended by the server without all of the
        echo), "reset": n, "ended": n, "errors": {text: n}}
"""

import collections
import json
import os
import select
import socket
import sys
import threading
import time


def connect(port, timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_all(s):
    out = bytearray()
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def parse_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = None
    if lines and lines[0].startswith("HTTP/"):
        status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return {"status": status, "headers": headers, "body": body.decode("utf-8", "replace")}


def raw(job):
    out = []
    for text in job["requests"]:
        with connect(job["port"]) as s:
            s.sendall(text.encode("latin-1"))
            out.append(parse_answer(read_all(s)))
    return out


def server_ended(s):
    """True once the server has closed (or reset) the connection."""
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False, b""
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        return True, b""
    return not data, data


def trickle_one(port, spec, result):
    data = spec["text"].encode("latin-1")
    t0 = time.monotonic()
    answer = b""
    sent = 0
    closed = False
    with connect(port) as s:
        try:
            first = spec.get("at_once", 0)
            s.sendall(data[:first])
            sent = first
            while sent < len(data):
                ended, got = server_ended(s)
                answer += got
                if ended:
                    closed = True
                    break
                time.sleep(spec["interval"])
                s.sendall(data[sent:sent + 1])
                sent += 1
            if not closed:
                s.settimeout(60)
                answer += read_all(s)
                closed = True
        except (BrokenPipeError, ConnectionResetError):
            closed = True
        except TimeoutError:
            pass  # still open a minute later
    result.update(sent=sent, of=len(data), closed=closed,
                  answer=answer.split(b"\r\n", 1)[0].decode("latin-1"),
                  seconds=round(time.monotonic() - t0, 1))


def trickle(job):
    results = [{} for _ in job["clients"]]
    threads = [threading.Thread(target=trickle_one, args=(job["port"], spec, r))
               for spec, r in zip(job["clients"], results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def flood(job):
    counts = collections.Counter()
    errors = collections.Counter()
    lock = threading.Lock()
    held = []
    start = threading.Barrier(job["conns"])

    def one(i):
        payload = os.urandom(job["echo"]) if job["echo"] else b""
        try:
            start.wait()
            s = connect(job["port"], timeout=60)
        except (ConnectionRefusedError, ConnectionResetError):
            with lock:
                counts["refused"] += 1
            return
        except OSError as e:
            with lock:
                errors["connect: %s" % e] += 1
            return
        with lock:
            counts["connected"] += 1
            held.append(s)
        if not payload:
            return
        try:
            s.sendall(payload)
            got = b""
            while len(got) < len(payload):
                part = s.recv(len(payload) - len(got))
                if not part:
                    break
                got += part
            with lock:
                if got == payload:
                    counts["echoed"] += 1
                elif len(got) < len(payload) and payload.startswith(got):
                    counts["closed"] += 1
                else:
                    errors["echo differs"] += 1
        except (ConnectionResetError, BrokenPipeError):
            with lock:
                counts["reset"] += 1
        except OSError as e:
            with lock:
                errors["echo: %s" % e] += 1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(job["conns"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if job.get("check_after"):
        time.sleep(job["check_after"])
        counts["ended"] = sum(1 for s in held if server_ended(s)[0])
    time.sleep(job.get("hold", 0))
    for s in held:
        s.close()
    r = {k: counts[k] for k in ("connected", "refused", "echoed", "closed", "reset", "ended")}
    r["errors"] = dict(errors)
    return r


def main():
    job = json.loads(sys.argv[1])
    result = {"raw": raw, "trickle": trickle, "flood": flood}[job["do"]](job)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
