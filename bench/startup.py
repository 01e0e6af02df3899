#!/usr/bin/python3
"""Start-up time to the first /health answer, and resident memory at idle.

Starts the real binary on loopback (no Roon, no announcement) several times,
polls /health as fast as it can, and reads VmRSS once the server has idled.
Prints one line per figure: median and best start-up in ms, idle RSS in kB.
"""
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("VANTRO_BIN") or os.path.join(os.path.dirname(__file__), "..", "build", "vantro-server")
RUNS = int(os.environ.get("RUNS", "15"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.2)
        c.request("GET", "/health")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    times, rss = [], []
    for i in range(RUNS):
        with tempfile.TemporaryDirectory() as data:
            port = free_port()
            t0 = time.perf_counter()
            p = subprocess.Popen([BIN, "-no-roon", "-no-bonjour", "-port", str(port), "-data", data],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = t0 + 5
                while not health_ok(port):
                    if time.perf_counter() > deadline:
                        sys.exit("server did not answer /health within 5 s")
                times.append((time.perf_counter() - t0) * 1000)
                if i == 0:
                    time.sleep(3)  # two refresh rounds, then measure the settled footprint
                    rss.append(rss_kb(p.pid))
            finally:
                p.terminate()
                p.wait()
    print(f"startup_to_health_ms median={statistics.median(times):.1f} best={min(times):.1f} runs={RUNS}")
    print(f"idle_rss_kb {rss[0]}")


if __name__ == "__main__":
    main()
