#!/usr/bin/python3
"""Requests a hostile client on the LAN could send, against the real binary.

Each row is one attack and the answer it must get (a status and the end of the
connection, or just the end). After every row the process still answers /now
and its resident memory is within a few MB of what it was before the row.
The rows that stall take the whole request's time limit (10 s); they run side
by side while the others go one after another.
"""
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from server import Server  # noqa: E402

SANITIZED = os.environ.get("VANTRO_SANITIZED") == "1"
RSS_SLACK_KB = 12 * 1024
# Closed by the 10 s request limit, with room for a busy machine; the write
# limit that once applied instead is 30 s.
STALL_CLOSED_WITHIN = 25


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def attack(port, parts, wait=8.0):
    """Sends parts until the server answers or stops taking them, then reads
    until the server closes. Returns (statuses of the answers, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    got = b""
    closed = False
    try:
        for p in parts:
            if select.select([s], [], [], 0)[0]:
                break  # answered already
            try:
                s.sendall(p)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                break
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not b:
                closed = True
                break
            got += b
    finally:
        s.close()
    statuses = []
    for line in got.split(b"\r\n"):
        if line.startswith(b"HTTP/1.") and len(line.split(b" ")) >= 2:
            statuses.append(int(line.split(b" ")[1]))
    return statuses, closed


def chunked_get(trailer):
    return b"GET /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer + b"\r\n"


def display_flood(port, count=2000, name_bytes=4000):
    """Distinct displays on one kept-alive connection; returns the /displays list."""
    import http.client
    import json
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for i in range(count):
            c.request("GET", "/now", headers={"X-Vantro-Display": f"{'n' * name_bytes};1.0;MAC-{i};oled"})
            r = c.getresponse()
            r.read()
            assert r.status == 200, r.status
        c.request("GET", "/displays")
        return json.loads(c.getresponse().read())["displays"]
    finally:
        c.close()


def flood_row(port):
    displays = display_flood(port)
    longest = max(len(d["name"]) for d in displays)
    return (len(displays) <= 256, longest <= 64, any(d["mac"] == "MAC-1999" for d in displays))


HEAD = b"GET /now HTTP/1.1\r\nHost: x\r\n"
FAST_ROWS = [
    # (what, run(port) -> observed, wanted)
    ("trailer field of 65,536 bytes",
     lambda p: attack(p, pieces(chunked_get(b"X: " + b"a" * 65536 + b"\r\n"), 16384)), ([400], True)),
    ("short trailer field", lambda p: attack(p, [chunked_get(b"X: y\r\n")]), ([400], True)),
    ("trailer flood: 2 MB of empty fields",
     lambda p: attack(p, pieces(chunked_get(b"a:\r\n" * 500_000), 4096)), ([400], True)),
    ("4 MB head of a million a: lines",
     lambda p: attack(p, pieces(HEAD + b"a:\r\n" * 1_000_000 + b"\r\n", 65536)), ([431], True)),
    ("72 KB head of 60 fields in 1 KiB pieces",
     lambda p: attack(p, pieces(HEAD + (b"x: " + b"v" * 1200 + b"\r\n") * 60 + b"\r\n", 1024)), ([431], True)),
    ("1 MB head of small fields in 1 KiB pieces",
     lambda p: attack(p, pieces(HEAD + b"ab: c\r\n" * 150_000 + b"\r\n", 1024)), ([431], True)),
    ("101 tiny fields", lambda p: attack(p, [HEAD + b"a:\r\n" * 101 + b"\r\n"]), ([431], True)),
    ("100 KB body to the feed",
     lambda p: attack(p, pieces(b"GET /now HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"b" * 100_000, 8192)),
     ([413], True)),
    ("100 KB body to the settings",
     lambda p: attack(p, pieces(b"POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                b"Content-Length: 100000\r\n\r\n" + b" " * 99_998 + b"{}", 8192)), ([413], True)),
    ("chunked, identity with a request as its body",
     lambda p: attack(p, [b"GET /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                          b"GET /history HTTP/1.1\r\nHost: x\r\n\r\n"]), ([400], True)),
    ("2000 displays with 4 KB names", flood_row, (True, True, True)),
]


def stalled(port, data, wanted_statuses, results, key):
    """Sends data and then nothing; records (statuses, closed in time)."""
    start = time.monotonic()
    statuses, closed = attack(port, [data], wait=STALL_CLOSED_WITHIN + 5)
    results[key] = (statuses == wanted_statuses, closed and time.monotonic() - start < STALL_CLOSED_WITHIN)


STALL_ROWS = [
    ("declared settings body that never comes",
     b"POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\"", []),
    ("chunked body to the feed that stops", b"GET /now HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", []),
    ("partial request behind a complete one",
     b"GET /now HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHo", [200]),
]


def main():
    failures = []
    with Server() as srv:
        def alive():
            if srv.proc.poll() is not None:
                return f"process ended with {srv.proc.returncode}"
            try:
                status, _, body = srv.get("/now")
            except OSError as e:
                return f"/now failed: {e}"
            return None if status == 200 and body.startswith(b"{") else f"/now answered {status}"

        srv.get("/now")
        stall_results = {}
        threads = [threading.Thread(target=stalled, args=(srv.port, data, want, stall_results, what))
                   for what, data, want in STALL_ROWS]
        for t in threads:
            t.start()

        for what, run, wanted in FAST_ROWS:
            if srv.proc.poll() is not None:
                failures.append(f"{what}: not run, the process has ended")
                continue
            before = rss_kb(srv.pid)
            try:
                got = run(srv.port)
            except Exception as e:  # noqa: BLE001 - a row that throws is a failed row
                got = f"raised {type(e).__name__}: {e}"
            problems = []
            if got != wanted:
                problems.append(f"got {got!r}, want {wanted!r}")
            if err := alive():
                problems.append(err)
            elif not SANITIZED:
                grown = rss_kb(srv.pid) - before
                if grown > RSS_SLACK_KB:
                    problems.append(f"resident memory grew by {grown // 1024} MB")
            print(f"{'ok  ' if not problems else 'FAIL'} {what}" + (": " + "; ".join(problems) if problems else ""))
            if problems:
                failures.append(what)

        for t in threads:
            t.join()
        for what, _, _ in STALL_ROWS:
            answered, closed = stall_results.get(what, (False, False))
            problems = []
            if not answered:
                problems.append("wrong answers")
            if not closed:
                problems.append(f"not closed within {STALL_CLOSED_WITHIN} s")
            if err := alive():
                problems.append(err)
            print(f"{'ok  ' if not problems else 'FAIL'} {what}" + (": " + "; ".join(problems) if problems else ""))
            if problems:
                failures.append(what)

    total = len(FAST_ROWS) + len(STALL_ROWS)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
