#!/usr/bin/python3
"""The container image: its size, start-up to the first /health answer and
resident memory at idle inside the container, as bench/startup.py measures
the native program.

Run inside scripts/podman-sandbox with VANTRO_IMAGE naming the tarball of
scripts/package-image. Start-up is timed from `podman start` of a container
made beforehand (so the figure holds the container's own set-up, not the
image's unpacking) to the first /health answer on the published port.
Prints: image_bytes N, tarball_bytes N, startup_to_health_ms median=.. best=.., idle_rss_kb N.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import free_port, health_ok, rss_kb  # noqa: E402

TARBALL = os.environ["VANTRO_IMAGE"]
RUNS = int(os.environ.get("RUNS", "5"))


def podman(*args):
    return subprocess.run(["podman", *args], check=True, capture_output=True, text=True, timeout=120).stdout


def main():
    tag = podman("load", "-q", "-i", TARBALL).strip().split("Loaded image: ")[-1].strip()
    size = json.loads(podman("image", "inspect", tag))[0]["Size"]
    print(f"image_bytes {size}")
    print(f"tarball_bytes {os.path.getsize(TARBALL)}")
    times, rss = [], []
    for i in range(RUNS):
        name = f"vantro-bench-{uuid.uuid4().hex[:8]}"
        port = free_port()
        podman("create", "--pull=never", "--name", name, "-p", f"127.0.0.1:{port}:8765", tag, "-no-roon", "-no-bonjour")
        try:
            t0 = time.perf_counter()
            podman("start", name)
            while not health_ok(port):
                if time.perf_counter() > t0 + 30:
                    sys.exit("the container did not answer /health within 30 s")
            times.append((time.perf_counter() - t0) * 1000)
            if i == 0:
                time.sleep(3)  # as bench/startup.py: two refresh rounds, then the settled footprint
                rss.append(rss_kb(int(podman("inspect", "--format", "{{.State.Pid}}", name).strip())))
        finally:
            podman("rm", "-f", "-t", "0", name)
    print(f"startup_to_health_ms median={statistics.median(times):.1f} best={min(times):.1f} runs={RUNS}")
    print(f"idle_rss_kb {rss[0]}")


if __name__ == "__main__":
    main()
