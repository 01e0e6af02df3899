#!/usr/bin/python3
"""500 connections that never send a request must not starve real clients.

Each silent connection is closed by the header time limit (10 s), the feed
keeps answering while they hang, and every descriptor is given back.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from server import Server  # noqa: E402

SILENT = 500


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    with Server() as srv:
        srv.get("/now")
        baseline = fd_count(srv.pid)

        silent = []
        for _ in range(SILENT):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            silent.append(s)
        opened = time.monotonic()

        # The feed answers other clients while the silent ones hang.
        for _ in range(20):
            status, _, body = srv.get("/now")
            assert status == 200 and body.startswith(b'{"album"'), (status, body[:80])
            time.sleep(0.2)

        # Every silent connection is closed by the server after the header limit.
        closed = 0
        for s in silent:
            s.settimeout(max(1.0, 20 - (time.monotonic() - opened)))
            try:
                if s.recv(1) == b"":
                    closed += 1
            except (ConnectionResetError, socket.timeout):
                if isinstance(sys.exc_info()[1], ConnectionResetError):
                    closed += 1
            s.close()
        assert closed == SILENT, f"{SILENT - closed} silent connections were left open"
        assert time.monotonic() - opened >= 9, "silent connections were closed before the header limit"

        deadline = time.monotonic() + 5
        while fd_count(srv.pid) > baseline + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert fd_count(srv.pid) <= baseline + 2, f"descriptors leaked: {fd_count(srv.pid)} > {baseline}"
        status, _, _ = srv.get("/health")
        assert status == 200
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
