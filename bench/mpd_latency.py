#!/usr/bin/python3
"""Pause-to-feed latency against the real MPD:

    bench/mpd_latency.py [BUILD_DIR]

A private mpd (null output, loopback, tests/e2e/test_mpd.py's daemon and
music) plays; the server follows it and one "/events" stream is open. 20
times, alternately, the song is paused and resumed; each figure runs from
just before the command is sent to the end of the event that carries the new
state, read from the stream. Two ways of sending it:

  - "protocol": "pause 1" / "pause 0" written on an open MPD connection of
    the bench's own (what any client does, without starting a process);
  - "mpc": `mpc pause` / `mpc play`, so the figure includes starting mpc.

Prints the median, p95 and the slowest of each, in milliseconds.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from server import Server  # noqa: E402
from test_mpd import Daemon, Events, make_music  # noqa: E402

CHANGES = 20


class Protocol:
    """A plain MPD connection for sending commands."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.line()  # the greeting

    def line(self):
        while b"\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def send(self, command):
        self.sock.sendall(command.encode() + b"\n")

    def finish(self):
        while not self.line().startswith((b"OK", b"ACK")):
            pass


def measure(events, pause, resume):
    figures = []
    for i in range(CHANGES):
        state = "paused" if i % 2 == 0 else "playing"
        start = time.perf_counter()
        (pause if state == "paused" else resume)()
        events.until(lambda f: f["state"] == state, state)
        figures.append((time.perf_counter() - start) * 1000)
        time.sleep(0.05)
    return figures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    os.environ.setdefault("VANTRO_BIN", os.path.join(build, "vantro-server"))
    import server
    server.BIN = os.environ["VANTRO_BIN"]
    tmp = tempfile.mkdtemp(prefix="vantro-mpd-bench-")
    mpd = None
    try:
        music = os.path.join(tmp, "music")
        make_music(music)
        mpd = Daemon(tmp, music).start()
        mpd.queue_all()
        with Server(args=["-mpd-server", f"127.0.0.1:{mpd.port}"]) as srv:
            events = Events(srv.port)
            events.until(lambda f: f["state"] == "playing", "the playing song")
            proto = Protocol(mpd.port)

            def raw(cmd):
                proto.send(cmd)
                proto.finish()

            rows = {
                "protocol": measure(events, lambda: raw("pause 1"), lambda: raw("pause 0")),
                "mpc": measure(events, lambda: mpd.mpc("pause"), lambda: mpd.mpc("play")),
            }
            events.close()
        for name, figures in rows.items():
            figures.sort()
            p95 = figures[int(len(figures) * 0.95) - 1]
            print(f"pause-to-/events latency via {name}: median {statistics.median(figures):.2f} ms, "
                  f"p95 {p95:.2f} ms, slowest {figures[-1]:.2f} ms over {len(figures)} changes")
    finally:
        if mpd:
            mpd.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
