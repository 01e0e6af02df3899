#!/usr/bin/python3
"""The rows of pushed feeds and cheap polling (measure.py calls rows(); run
alone it prints them):

    bench/events.py BUILD_DIR

  - change-to-event latency: a fake Roon Core on 127.0.0.1 sends a "Changed"
    for the playing zone; the time from just before the Core sends it to the
    event's last byte read from "/events", over 50 changes;
  - memory per open stream: VmRSS with 200 open "/events" streams minus VmRSS
    before, divided by 200;
  - "/now" answered 304 to If-None-Match next to the full answer, each under
    wrk on loopback for the same time;
  - 1,000 long polls parked (from 20 loopback addresses, each of its own
    query, 6 KB long): the server's CPU time to answer a feed change to all;
    memory per waiter, and "/now" under wrk while they wait;
  - the peak resident size (VmHWM) a server reaches with each hostile cover
    of tests/e2e/test_cover_bombs.py, over what it had before.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

CHANGES = 50
STREAMS = 200
WRK_SECONDS = 10
WAITERS = 1000


def host_of(i):
    """The Host of waiter i: 6 KB alike but for the end, the costliest kind
    of distinct keys for anything that compares waiters' queries one by one."""
    return "y" * 6000 + "%04d" % i


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Stream:
    def __init__(self, port, source="127.0.0.1"):
        # One address may hold only a share of the streams: a bench of many
        # spreads them over the loopback addresses, as many displays would.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 200 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"/events answered {head.splitlines()[0]!r}")

    def next_data(self):
        while True:
            while b"\n\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("stream closed")
                self.buf += chunk
            block, self.buf = self.buf.split(b"\n\n", 1)
            if block.startswith(b"data: "):
                return block[6:]


def zone(title):
    return {"zone_id": "z1", "display_name": "Bench Room", "state": "playing", "queue_items_remaining": 3,
            "outputs": [{"output_id": "z1-out", "volume": {"type": "number", "min": 0, "max": 100, "value": 40, "step": 1}}],
            "now_playing": {"seek_position": 1.0, "length": 240.0, "image_key": "k1",
                            "one_line": {"line1": title}, "two_line": {"line1": title, "line2": "Bench"},
                            "three_line": {"line1": title, "line2": "Bench", "line3": "Album"}}}


def latency(Server):
    from fake_roon_core import FakeCore
    core = FakeCore(zones=[zone("Bench 0")]).start()
    try:
        with Server(args=["-roon-core", core.address], roon=True) as srv:
            core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/subscribe_zones"), what="subscription")
            s = Stream(srv.port)
            s.next_data()
            times = []
            for i in range(1, CHANGES + 1):
                want = f"Bench {i}".encode()
                t0 = time.perf_counter()
                core.changed({"zones_changed": [zone(f"Bench {i}")]})
                while want not in s.next_data():
                    pass
                times.append((time.perf_counter() - t0) * 1000)
                time.sleep(0.05)
            s.sock.close()
    finally:
        core.stop()
    times.sort()
    return statistics.median(times), times[int(round(0.95 * (len(times) - 1)))]


def per_stream(Server):
    with Server() as srv:
        warm = Stream(srv.port)  # the first stream's one-off allocations are not a stream's cost
        warm.next_data()
        time.sleep(1)
        before = rss_kb(srv.pid)
        streams = []
        for i in range(STREAMS):
            streams.append(Stream(srv.port, f"127.0.5.{1 + i % 20}"))
        for s in streams:
            s.next_data()
        time.sleep(1)
        after = rss_kb(srv.pid)
        for s in streams + [warm]:
            s.sock.close()
    return (after - before) / STREAMS


def wrk(port, script, *args):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{WRK_SECONDS}s", "--latency", "-s", os.path.join(HERE, "wrk", script),
                          f"http://127.0.0.1:{port}/now"] + (["--", *args] if args else []),
                         check=True, capture_output=True, text=True, timeout=WRK_SECONDS + 30).stdout
    rps = float(re.search(r"^requests/s: ([\d.]+)", out, re.M).group(1))
    p99 = float(re.search(r"^p99 latency: ([\d.]+) ms", out, re.M).group(1))
    errors = int(re.search(r"^errors: (\d+)", out, re.M).group(1))
    return rps, p99, errors


def conditional(Server):
    with Server() as srv:
        status, headers, _ = srv.get("/now")
        tag = headers["etag"]
        if srv.get("/now", headers={"If-None-Match": tag})[0] != 304:
            raise RuntimeError("no 304 for the current tag")
        full = wrk(srv.port, "now.lua")
        cond = wrk(srv.port, "now_304.lua", tag)
        if srv.get("/now", headers={"If-None-Match": tag})[0] != 304:
            raise RuntimeError("the tag changed during the run")
    return full, cond


def park(port, i):
    s = socket.socket()
    s.bind((f"127.0.1.{1 + i % 20}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /now?wait=60&source=plex HTTP/1.1\r\nHost: h{i}\r\nIf-None-Match: *\r\n\r\n".encode())
    return s


def parked(Server):
    """kB per parked long poll, and wrk on "/now" while they wait."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    with Server(args=["-plex-server", "127.0.0.1:1"], env={"VANTRO_PLEX": "1"}) as srv:
        warm = [park(srv.port, i) for i in range(20)]
        time.sleep(1)
        before = rss_kb(srv.pid)
        socks = [park(srv.port, 20 + i) for i in range(WAITERS)]
        # Parked, not refused: nothing to read on any of them.
        import select
        time.sleep(1)
        p = select.poll()
        for s in socks:
            p.register(s, select.POLLIN)
        if p.poll(0):
            raise RuntimeError("some long polls were answered at once")
        after = rss_kb(srv.pid)
        loaded = wrk(srv.port, "now.lua")
        for s in socks + warm:
            s.close()
    return (after - before) / WAITERS, loaded


def cpu_ms(pid):
    """User and system CPU time the process has used, in ms."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def fake_plex():
    """The tests' fake Plex server on 127.0.0.1: (process, port, control(**changes))."""
    import urllib.parse
    import urllib.request
    fake = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "fixtures", "fake_plex.py"),
                             "--token", "bench"], stdout=subprocess.PIPE, text=True)
    port = fake.stdout.readline().split()[1]

    def control(**kw):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/_control?" + urllib.parse.urlencode(kw), timeout=5) as r:
            r.read()
    return fake, port, control


def fan_out(Server):
    """A feed change answered to WAITERS long polls, each of its own query (a
    Host of its own, which shapes the cover's address in the feed: host_of):
    the server's CPU time from the change until every poll has its answer.
    The Plex track is paused, so the change made here is the only one."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    fake, port, control = fake_plex()

    def wait_title(srv, title):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            feed = srv.get_json("/now")[1]
            if feed.get("title") == title and feed.get("artwork_url"):
                return
            time.sleep(0.05)
        raise RuntimeError(f"{title!r} with its cover never reached /now")

    def answer(s):
        s.settimeout(60)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("a long poll was closed without an answer")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(65536)
        return head.split(b" ", 2)[1], body

    try:
        control(state="paused", title="Before the change")
        with Server(args=["-plex-server", "127.0.0.1:" + port, "-plex-token", "bench"], env={"VANTRO_PLEX": "1"}) as srv:
            wait_title(srv, "Before the change")
            socks = []
            for i in range(WAITERS):
                s = socket.socket()
                s.bind((f"127.0.1.{1 + i % 20}", 0))
                s.connect(("127.0.0.1", srv.port))
                host = host_of(i)
                s.sendall(f"GET /now?wait=60&source=plex HTTP/1.1\r\nHost: {host}\r\nIf-None-Match: *\r\n\r\n".encode())
                socks.append(s)
            time.sleep(1)
            before = cpu_ms(srv.pid)
            control(title="After the change")
            for s in socks:
                status, body = answer(s)
                if status != b"200" or b"After the change" not in body:
                    raise RuntimeError(f"a long poll was answered {status!r} without the change")
            spent = cpu_ms(srv.pid) - before
            for s in socks:
                s.close()
    finally:
        fake.terminate()
        fake.wait()
    return spent


def bomb_peaks(Server):
    """{picture: VmHWM growth in kB} for each hostile cover."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import test_cover_bombs as bombs
    import tempfile
    tmp = tempfile.mkdtemp(prefix="vantro-bench-bombs-")
    fake, port, control = fake_plex()

    def feed(srv):
        return srv.get_json("/now")[1]

    def wait(fn, ok, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            v = fn()
            if ok(v):
                return v
            time.sleep(0.05)
        raise RuntimeError("timed out")

    peaks = {}
    try:
        for n, (name, make) in enumerate((("PNG 7071 x 7071", lambda: bombs.png_bomb(7071)),
                                          ("lossless WebP 7000 x 7000", lambda: bombs.webp_bomb(7000)),
                                          ("progressive JPEG 7000 x 7000", lambda: bombs.jpeg_bomb(7000)),
                                          ("JPEG + 40 MiB body", bombs.padded_jpeg))):
            path = os.path.join(tmp, str(n))
            with open(path, "wb") as f:
                f.write(make())
            control(cover_file="none", variant=0, title=f"Warm {n}")
            with Server(args=["-plex-server", "127.0.0.1:" + port, "-plex-token", "bench"],
                        env={"VANTRO_PLEX": "1"}) as srv:
                wait(lambda: feed(srv), lambda f: f.get("title") == f"Warm {n}" and f.get("artwork_url"))
                before = bombs.memory_kb(srv.pid)[1]
                control(cover_file=path, variant=200 + n, title=f"Bomb {n}")
                wait(lambda: feed(srv), lambda f: f.get("title") == f"Bomb {n}")
                control(cover_file="none", variant=300 + n, title=f"After {n}")
                wait(lambda: feed(srv), lambda f: f.get("title") == f"After {n}" and f.get("artwork_url"))
                peaks[name] = bombs.memory_kb(srv.pid)[1] - before
            os.unlink(path)
    finally:
        fake.terminate()
        fake.wait(10)
        os.rmdir(tmp)
    return peaks


def rows(row, failed, note, Server):
    try:
        note(f"change-to-event latency over {CHANGES} changes ...")
        med, p95 = latency(Server)
        row("change-to-event latency, median", med, "ms", "{:.2f}")
        row("change-to-event latency, p95", p95, "ms", "{:.2f}")
    except Exception as e:
        failed("change-to-event latency", repr(e))
    try:
        note(f"memory with {STREAMS} open streams ...")
        row(f"VmRSS per open /events stream ({STREAMS} open)", per_stream(Server), "kB", "{:.1f}")
    except Exception as e:
        failed("VmRSS per open stream", repr(e))
    try:
        note(f"wrk on /now, full and 304: 2 x {WRK_SECONDS} s ...")
        full, cond = conditional(Server)
        row('"/now" full answer, requests/s', full[0], "req/s", "{:.0f}")
        row('"/now" 304 to If-None-Match, requests/s', cond[0], "req/s", "{:.0f}")
        row('"/now" full answer, p99', full[1], "ms", "{:.2f}")
        row('"/now" 304 to If-None-Match, p99', cond[1], "ms", "{:.2f}")
        if full[2] or cond[2]:
            failed('"/now" full/304 errors', f"full {full[2]}, 304 {cond[2]}")
    except Exception as e:
        failed('"/now" full and 304', repr(e))
    try:
        note(f"a change answered to {WAITERS} parked long polls of distinct queries ...")
        row(f"CPU to answer a change to {WAITERS} long polls, distinct 6 KB queries", fan_out(Server), "ms", "{:.0f}")
    except Exception as e:
        failed("a change to parked long polls", repr(e))
    try:
        note(f"{WAITERS} parked long polls, and wrk on /now meanwhile: {WRK_SECONDS} s ...")
        per, loaded = parked(Server)
        row(f"VmRSS per parked long poll ({WAITERS} parked)", per, "kB", "{:.1f}")
        row(f'"/now" with {WAITERS} long polls parked, requests/s', loaded[0], "req/s", "{:.0f}")
        row(f'"/now" with {WAITERS} long polls parked, p99', loaded[1], "ms", "{:.2f}")
    except Exception as e:
        failed("parked long polls", repr(e))
    try:
        note("hostile covers, one server each ...")
        for name, kb in bomb_peaks(Server).items():
            row(f"VmHWM growth, {name}", kb / 1024, "MB", "{:.1f}")
    except Exception as e:
        failed("hostile covers", repr(e))


if __name__ == "__main__":
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    os.environ["VANTRO_BIN"] = os.path.join(build, "vantro-server")
    from server import Server

    def row(name, value, unit, fmt="{:.1f}"):
        print(f"{name:<48} {fmt.format(value):>10} {unit}")

    def failed(name, why):
        print(f"{name:<48} FAILED: {why}")

    rows(row, failed, lambda t: print(t, file=sys.stderr, flush=True), Server)
