#!/usr/bin/python3
"""200 displays poll the real server for a minute while its sources misbehave.

Each simulated display keeps one HTTP/1.1 connection open, identifies itself
with its own "X-Vantro-Display" header, asks for /now every 1.5 s and fetches
the cover whenever the feed's artwork address changes (and every few polls
anyway). Meanwhile the fake Plex server answers slowly, now inside and now
beyond the poller's 3 s limit, the fake Roon Core drops its connection every
few seconds, and both sources change tracks now and then.

Every answer must come on the same connection well within a generous limit:
a 200 feed, the JPEG of the cover that the feed names, or, when the feed names
none, a JPEG or the documented "no artwork" answer. More covers pass through
than the store keeps, so eviction runs too. Afterwards the server
must still run, its thread and descriptor counts must be back where they were
after warm-up, and (outside sanitizer builds) its resident memory must stay
flat and small.

VANTRO_SOAK_SECONDS sets the polling time (default 60). VANTRO_SANITIZED,
when set, drops the memory limits and stretches the answer limit.
"""
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server, poll  # noqa: E402

DISPLAYS = 200
POLL = 1.5
ART_EVERY = 6  # polls between cover fetches when the address stays the same
SECONDS = float(os.environ.get("VANTRO_SOAK_SECONDS") or 60)
SANITIZED = bool(os.environ.get("VANTRO_SANITIZED"))
ANSWER_LIMIT = 30.0 if SANITIZED else 10.0  # an answer slower than this counts as failed
WARMUP = min(15.0, SECONDS / 4)
DROP_EVERY = 5.0
ROON_TRACK_EVERY = 9.0
PLEX_COVER_EVERY = 5.0  # each change is a new cover address: fetched, decoded and stored anew
# Plex waits per answer, in turn: two inside the poller's 3 s limit, one beyond it.
PLEX_WAITS = "2.0,2.6,3.6"
RSS_LIMIT_KB = 40 * 1024
RSS_GROWTH_KB = 4 * 1024
FD_MARGIN = 5
THREAD_MARGIN = 2
NO_ARTWORK = b'{"error":"no artwork"}'
TOKEN = "soak-token"


def np(n):
    title = f"Soak Song {n}"
    return {"seek_position": 10.0 + n, "length": 240.0, "image_key": f"soak-cover-{n}",
            "one_line": {"line1": f"{title} - Band"},
            "two_line": {"line1": title, "line2": "Band"},
            "three_line": {"line1": title, "line2": "Band", "line3": "Album"}}


def zone(n):
    return {"zone_id": "z1", "display_name": "Kitchen", "state": "playing", "queue_items_remaining": 3,
            "now_playing": np(n),
            "outputs": [{"output_id": "z1-out",
                         "volume": {"type": "number", "min": 0, "max": 100, "value": 40, "step": 1}}]}


def proc_counts(pid):
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss


class Stats:
    def __init__(self):
        self.polls = 0
        self.arts = 0
        self.arts_jpeg = 0
        self.arts_missing = 0
        self.covers = set()
        self.max_latency = 0.0
        self.failures = []
        self.sources = {}
        self.open = 0

    def fail(self, who, what):
        if len(self.failures) < 20:
            self.failures.append(f"{who}: {what}")
        else:
            self.failures.append(None)  # counted, not kept


async def exchange(reader, writer, request):
    """Sends one request and reads its answer: (status, headers, body, seconds)."""
    start = time.monotonic()
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body, time.monotonic() - start


async def display(n, port, stats, stop_at, start_delay):
    who = f"display {n}"
    await asyncio.sleep(start_delay)
    ident = f"Soak {n:03d};1.4.2;AA:BB:CC:00:{n // 256:02X}:{n % 256:02X};{'oled-128' if n % 2 else 'strip'}"
    base = f"http://127.0.0.1:{port}"
    now_req = (f"GET /now HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Vantro-Display: {ident}\r\n"
               f"Accept: application/json\r\n\r\n").encode()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), ANSWER_LIMIT)
    except (OSError, asyncio.TimeoutError) as e:
        stats.fail(who, f"connect: {e!r}")
        return
    stats.open += 1
    shown = None
    polls = 0
    next_poll = time.monotonic()
    try:
        while time.monotonic() < stop_at:
            status, headers, body, took = await asyncio.wait_for(exchange(reader, writer, now_req), ANSWER_LIMIT)
            stats.max_latency = max(stats.max_latency, took)
            stats.polls += 1
            polls += 1
            if status != 200 or not headers.get("content-type", "").startswith("application/json"):
                stats.fail(who, f"/now answered {status} {headers.get('content-type')}: {body[:100]!r}")
                break
            feed = json.loads(body)
            if not isinstance(feed, dict) or "state" not in feed or "artwork_url" not in feed:
                stats.fail(who, f"/now is not a feed object: {body[:100]!r}")
                break
            url = feed["artwork_url"] or ""
            shape = f"{feed['source']}/{feed['state']}" + ("" if url else " (no cover)")
            stats.sources[shape] = stats.sources.get(shape, 0) + 1
            if url and not url.startswith(base + "/artwork?id="):
                stats.fail(who, f"artwork_url {url!r}")
                break
            if url != shown or polls % ART_EVERY == 0:
                shown = url
                path = url[len(base):] if url else "/artwork"
                art_req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"X-Vantro-Display: {ident}\r\n\r\n").encode()
                status, headers, body, took = await asyncio.wait_for(exchange(reader, writer, art_req),
                                                                     ANSWER_LIMIT)
                stats.max_latency = max(stats.max_latency, took)
                stats.arts += 1
                ctype = headers.get("content-type", "")
                if status == 200 and ctype == "image/jpeg" and body[:2] == b"\xff\xd8" and body[-2:] == b"\xff\xd9":
                    stats.arts_jpeg += 1
                    stats.covers.add(url)
                elif not url and status == 404 and ctype.startswith("application/json") and body == NO_ARTWORK:
                    # The shown track has no cover (yet): the documented answer. A cover
                    # that the feed has just named must be there, so that case fails.
                    stats.arts_missing += 1
                else:
                    stats.fail(who, f"{path} answered {status} {ctype}: {body[:60]!r}")
                    break
            next_poll += POLL
            await asyncio.sleep(max(0.0, next_poll - time.monotonic()))
    except asyncio.TimeoutError:
        stats.fail(who, f"no answer within {ANSWER_LIMIT} s")
    except (OSError, asyncio.IncompleteReadError, ValueError) as e:
        stats.fail(who, f"connection: {e!r}")
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass
        stats.open -= 1


async def every(seconds, stop_at, fn):
    """Runs the blocking fn in a thread every `seconds` until stop_at; returns how often it ran."""
    runs = 0
    while True:
        await asyncio.sleep(seconds)
        if time.monotonic() >= stop_at:
            return runs
        await asyncio.to_thread(fn)
        runs += 1


async def settle_min_fds(pid, seconds=2.0):
    """The smallest descriptor count seen over a short window (transient fetch sockets left out)."""
    low = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        low = fds if low is None else min(low, fds)
        await asyncio.sleep(0.1)
    return low


async def soak(srv, core, plex_base):
    stats = Stats()
    pid = srv.pid
    started = time.monotonic()
    stop_at = started + SECONDS
    samples = []  # (seconds since start, threads, fds, rss kB)
    warm = {}

    async def sampler():
        while time.monotonic() < stop_at:
            t, f, r = proc_counts(pid)
            samples.append((time.monotonic() - started, t, f, r))
            if not warm and time.monotonic() - started >= WARMUP:
                warm["at"] = time.monotonic() - started
                warm["threads"] = t
                warm["rss"] = r
                warm["open"] = stats.open
                warm["fds"] = await settle_min_fds(pid)
                warm["open_after"] = stats.open
            await asyncio.sleep(3.0)

    track = {"roon": 0, "plex": 0}

    def next_roon_track():
        track["roon"] += 1
        core.changed({"zones_changed": [zone(track["roon"])]})

    def next_plex_cover():
        track["plex"] += 1
        cover = ("jpeg", "png", "webp")[track["plex"] % 3]
        urllib.request.urlopen(f"{plex_base}/_control?cover={cover}&variant={track['plex']}", timeout=5).read()

    displays = [asyncio.create_task(display(n, srv.port, stats, stop_at, POLL * n / DISPLAYS))
                for n in range(DISPLAYS)]
    drops, roon_tracks, plex_covers, _ = await asyncio.gather(
        every(DROP_EVERY, stop_at, core.drop),
        every(ROON_TRACK_EVERY, stop_at, next_roon_track),
        every(PLEX_COVER_EVERY, stop_at, next_plex_cover),
        sampler())
    await asyncio.gather(*displays)
    return stats, samples, warm, drops, roon_tracks, plex_covers


def main():
    plex = subprocess.Popen([sys.executable, os.path.join(SRC, "tests", "fixtures", "fake_plex.py"),
                             "--token", TOKEN, "--mode", "slow", "--slow-seconds", PLEX_WAITS],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = plex.stdout.readline().split()
        assert line and line[0] == "PORT", line
        plex_port = int(line[1])
        with FakeCore(zones=[zone(0)]) as core, \
                Server(args=["-roon-core", core.address, "-plex-server", f"127.0.0.1:{plex_port}",
                             "-plex-token", TOKEN],
                       roon=True, env={"VANTRO_PLEX": "1", "VANTRO_PLATFORM": "Soak"}) as srv:
            def health():
                return srv.get_json("/health")[1]
            # Both sources have reported before the displays start.
            poll(lambda: health()["roon"] == "Connected to Fake Core", bool, 15, "Roon connected", 0.1)
            poll(lambda: srv.get_json("/sources")[1]["plex"]["state"] == "playing", bool, 20, "the Plex track", 0.1)

            stats, samples, warm, drops, roon_tracks, plex_covers = asyncio.run(soak(srv, core,
                                                                                     f"http://127.0.0.1:{plex_port}"))

            assert srv.proc.poll() is None, f"the server ended with {srv.proc.returncode}: {srv.stderr()[-2000:]}"
            status, listed = srv.get_json("/displays")
            soak_displays = [d for d in listed["displays"] if d["name"].startswith("Soak ")]

            # Quiet again: the displays are gone and the Core stays up; what the
            # warm-up held beyond the displays' connections must be all that is left.
            poll(lambda: health()["roon"] == "Connected to Fake Core", bool, 15, "Roon connected again", 0.1)
            end_fds = asyncio.run(settle_min_fds(srv.pid, 3.0))
            end_threads, _, end_rss = proc_counts(srv.pid)
            final_health = health()
            # Sanitizer builds may report and carry on (UBSan does by default).
            reports = [l for l in srv.stderr().splitlines() if "Sanitizer" in l or "runtime error:" in l]

        failures = [f for f in stats.failures if f]
        lost = len(stats.failures) - len(failures)
        rss = [s[3] for s in samples]
        warm_rss = warm.get("rss")
        print(f"soak: {SECONDS:.0f} s, {DISPLAYS} displays, {stats.polls} polls of /now, "
              f"{stats.arts} cover fetches ({stats.arts_jpeg} JPEG of {len(stats.covers)} covers, "
              f"{stats.arts_missing} no artwork), "
              f"max latency {stats.max_latency * 1000:.0f} ms")
        print(f"soak: feeds {dict(sorted(stats.sources.items()))}")
        print(f"soak: {drops} Core drops, {roon_tracks} Roon tracks, "
              f"{plex_covers} Plex covers; Core connections {core.connections}")
        print(f"soak: warm-up at {warm.get('at', 0):.0f} s: threads {warm.get('threads')}, "
              f"fds {warm.get('fds')} with {warm.get('open')} displays connected, RSS {warm_rss} kB")
        print(f"soak: end (displays gone): threads {end_threads}, fds {end_fds}, RSS {end_rss} kB")
        print("soak: RSS samples (s: kB) " + ", ".join(f"{s[0]:.0f}: {s[3]}" for s in samples))
        print(f"soak: displays listed {len(soak_displays)}; health {final_health}")

        assert not reports, "sanitizer reports:\n  " + "\n  ".join(reports[:10])
        assert not stats.failures, f"{len(stats.failures)} failed polls, first: " + "\n  ".join(failures) + (
            f"\n  ... and {lost} more" if lost else "")
        expected_polls = DISPLAYS * (SECONDS / POLL) * (0.5 if SANITIZED else 0.9)
        assert stats.polls >= expected_polls, f"only {stats.polls} polls, expected about {expected_polls:.0f}"
        assert stats.arts_jpeg > 0, "no cover was ever served"
        assert {"roon/playing", "plex/playing"} <= set(stats.sources), f"the feed never showed both sources: {stats.sources}"
        assert drops >= 2 and core.connections >= drops, f"{drops} drops but {core.connections} connections"
        assert status == 200 and len(soak_displays) == DISPLAYS, f"{len(soak_displays)} displays listed"
        assert all(d["status"] == "online" for d in soak_displays)

        assert warm and warm["open"] == warm["open_after"] == DISPLAYS, f"warm-up sample was not steady: {warm}"
        assert end_fds <= warm["fds"] - DISPLAYS + FD_MARGIN, (
            f"descriptors leaked: {end_fds} at the end, {warm['fds']} - {DISPLAYS} display connections after warm-up")
        assert end_threads <= warm["threads"] + THREAD_MARGIN, (
            f"threads leaked: {end_threads} at the end, {warm['threads']} after warm-up")
        if not SANITIZED:
            assert max(rss) < RSS_LIMIT_KB, f"resident memory reached {max(rss)} kB"
            assert end_rss < RSS_LIMIT_KB, f"resident memory {end_rss} kB at the end"
            assert rss[-1] <= warm_rss + RSS_GROWTH_KB, (
                f"resident memory grew from {warm_rss} kB after warm-up to {rss[-1]} kB")
        print("1 passed, 0 failed")
        return 0
    finally:
        plex.terminate()
        try:
            plex.wait(5)
        except subprocess.TimeoutExpired:
            plex.kill()
            plex.wait()


if __name__ == "__main__":
    sys.exit(main())
