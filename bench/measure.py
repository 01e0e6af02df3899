#!/usr/bin/python3
"""Takes every benchmark figure from a build made with -DVANTRO_BENCH=ON and
prints them as one table (bench/run builds and then calls this).

    bench/measure.py BUILD_DIR

Rows:
  - the Google Benchmark programs, run with --benchmark_format=json;
  - "/now" under wrk against the real server and against nginx serving the
    same bytes as a static file, both on 127.0.0.1;
  - resident memory after 10,000 requests with 16 covers in the artwork
    store, fed by a fake Roon Core on 127.0.0.1;
  - start-up time and idle memory from bench/startup.py.
Everything listens on and talks to 127.0.0.1 only, and everything started
here is stopped here.
"""
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http import HTTPStatus
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
BIN = os.path.join(BUILD, "vantro-server")
os.environ["VANTRO_BIN"] = BIN
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
from server import Server, free_port  # noqa: E402
from startup import rss_kb  # noqa: E402

WRK_SECONDS = 10
LOAD_REQUESTS = 10_000
LONG_REQUESTS = 100_000
COVERS = 16
DISPLAY = {"X-Vantro-Display": "bench;0.0;;oled"}

rows = []  # (name, figure, unit, target text, verdict)


def row(name, value, unit, fmt="{:.1f}", target=None, ok=None):
    figure = fmt.format(value) if isinstance(value, (int, float)) else str(value)
    verdict = "" if ok is None else ("pass" if ok else "MISS")
    rows.append((name, figure, unit, target or "", verdict))


def failed(name, why):
    rows.append((name, "-", "", "", "FAILED: " + why))


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- Google Benchmark

def gbench(program, pattern):
    path = os.path.join(BUILD, "bench", program)
    note(f"running {program} ({pattern}) ...")
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_filter=" + pattern],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def per_op(b, unit):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return b["cpu_time"] * scale[b["time_unit"]] / scale[unit]


def micro():
    try:
        feed = gbench("bench_feed_bench", "BM_Feed|BM_ToASCII")
        row("feed building (/now body)", per_op(feed["BM_Feed/ascii:0/accented:1"], "us"), "us/feed", "{:.2f}")
        row("feed building, ASCII-folded", per_op(feed["BM_Feed/ascii:1/accented:1"], "us"), "us/feed", "{:.2f}")
        b = feed["BM_ToASCII/accented:1"]
        row("toASCII (accented track text)", b["bytes_per_second"] / 1e6, "MB/s", "{:.0f}")
    except (subprocess.CalledProcessError, KeyError, ValueError) as e:
        failed("feed building / toASCII", repr(e))
    try:
        roon = gbench("bench_roon_bench", "BM_ParseMOO")
        b = roon["BM_ParseMOO_Changed100k"]
        row("parseMOO (100 kB Changed)", per_op(b, "us"), "us/msg", "{:.1f}")
    except (subprocess.CalledProcessError, KeyError, ValueError) as e:
        failed("parseMOO", repr(e))
    cover_dir = tempfile.mkdtemp(prefix="vantro-bench-cover-")
    try:
        cover = os.path.join(cover_dir, "cover-3000.jpg")
        os.environ["VANTRO_IMAGE_SAVE"] = cover  # the program's own 3000 x 3000 JPEG, for the other tools
        try:
            img = gbench("bench_image_bench", "BM_Normalize_")
        finally:
            del os.environ["VANTRO_IMAGE_SAVE"]
        row("normalizeImage JPEG 3000x3000", per_op(img["BM_Normalize_JPEG_3000x3000"], "ms"), "ms")
        row("  same, decoded at full size", per_op(img["BM_Normalize_JPEG_3000x3000_FullDecode"], "ms"), "ms")
        cover_tools(cover, cover_dir)
        row("normalizeImage PNG alpha 1200x1200", per_op(img["BM_Normalize_PNG_alpha_1200x1200"], "ms"), "ms")
        row("normalizeImage WebP 1000x1000", per_op(img["BM_Normalize_WebP_1000x1000"], "ms"), "ms")
    except (subprocess.CalledProcessError, KeyError, ValueError, OSError) as e:
        failed("normalizeImage", repr(e))
    finally:
        shutil.rmtree(cover_dir, ignore_errors=True)


COVER_TOOL_RUNS = 10


def cpu_ms(cmd, env, runs=COVER_TOOL_RUNS):
    """Mean CPU time (user + system, every thread) of one run of cmd, in ms."""
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(runs):
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000 / runs


def cover_tools(cover, d):
    """The 3000 x 3000 JPEG of the row above through ImageMagick and vipsthumbnail,
    one thread each like ours, to a 640 x 640 JPEG at quality 86."""
    env = dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1", VIPS_CONCURRENCY="1")
    out = os.path.join(d, "out.jpg")
    dot = os.path.join(d, "dot.jpg")
    subprocess.run(["convert", "-size", "8x8", "xc:gray", dot], check=True, env=env)
    tools = (
        ("ImageMagick convert -filter Catrom -resize 640x640",
         ["convert", cover, "-filter", "Catrom", "-resize", "640x640", "-interlace", "none", "-quality", "86", out],
         ["convert", dot, "-quality", "86", out]),
        ("vipsthumbnail -s 640x640",
         ["vipsthumbnail", cover, "-s", "640x640", "-o", out + "[Q=86,strip]"],
         ["vipsthumbnail", dot, "-s", "8x8", "-o", out + "[Q=86,strip]"]),
    )
    for name, cmd, idle in tools:
        if not shutil.which(cmd[0]):
            failed(f"  same JPEG, {name}", f"{cmd[0]} is missing")
            continue
        note(f"timing {cmd[0]} on the 3000 x 3000 JPEG ...")
        whole = cpu_ms(cmd, env)
        start = cpu_ms(idle, env)
        row(f"  same JPEG, {name}", whole, "ms")
        row(f"    {cmd[0]} start-up alone (8x8 picture)", start, "ms")


# ---------------------------------------------------------------- /now under wrk

def wrk(port):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{WRK_SECONDS}s", "--latency",
                          "-s", os.path.join(HERE, "wrk", "now.lua"), f"http://127.0.0.1:{port}/now"],
                         check=True, capture_output=True, text=True, timeout=WRK_SECONDS + 30).stdout
    rps = float(re.search(r"^requests/s: ([\d.]+)", out, re.M).group(1))
    p99 = float(re.search(r"^p99 latency: ([\d.]+) ms", out, re.M).group(1))
    errors = int(re.search(r"^errors: (\d+)", out, re.M).group(1))
    return rps, p99, errors


NGINX_CONF = """daemon off;
master_process on;
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {d}/www;
    etag off;
    location = /now {{
      default_type "{ctype}";
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin *;
    }}
  }}
}}
"""


def start_nginx(body, ctype):
    d = tempfile.mkdtemp(prefix="vantro-bench-nginx-")
    os.chmod(d, 0o755)  # the workers run as an unprivileged user when started by root
    os.makedirs(os.path.join(d, "www"))
    os.makedirs(os.path.join(d, "tmp"))
    with open(os.path.join(d, "www", "now"), "wb") as f:
        f.write(body)
    os.chmod(os.path.join(d, "www"), 0o755)
    os.chmod(os.path.join(d, "www", "now"), 0o644)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(d=d, port=port, ctype=ctype))
    proc = subprocess.Popen(["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
            c.request("GET", "/now")
            r = c.getresponse()
            got = r.read()
            c.close()
            if r.status == 200 and got == body:
                return proc, port, d
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    stop_nginx(proc, d)
    raise RuntimeError("nginx did not serve the saved answer")


def stop_nginx(proc, d):
    if proc.poll() is None:
        proc.send_signal(signal.SIGQUIT)  # graceful: the master takes its workers along
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    shutil.rmtree(d, ignore_errors=True)


def load():
    with Server() as srv:
        status, headers, body = srv.get("/now", headers=DISPLAY)
        if status != 200:
            raise RuntimeError(f"/now answered {status}")
        note(f"wrk on the server: {WRK_SECONDS} s ...")
        ours = wrk(srv.port)
    proc, port, d = start_nginx(body, headers.get("content-type", "application/json"))
    try:
        note(f"wrk on nginx: {WRK_SECONDS} s ...")
        theirs = wrk(port)
    finally:
        stop_nginx(proc, d)
    row('"/now" requests/s (server)', ours[0], "req/s", "{:.0f}")
    row('"/now" requests/s (nginx, same bytes)', theirs[0], "req/s", "{:.0f}")
    ratio = ours[0] / theirs[0]
    row('"/now" server/nginx', ratio, "ratio", "{:.2f}", ">= 0.8", ratio >= 0.8)
    row('"/now" p99 latency (server)', ours[1], "ms", "{:.2f}", "< 2 ms", ours[1] < 2)
    row('"/now" p99 latency (nginx)', theirs[1], "ms", "{:.2f}")
    if ours[2] or theirs[2]:
        failed('"/now" errors', f"server {ours[2]}, nginx {theirs[2]}")


# ---------------------------------------------------------------- memory with 16 covers

def covers():
    """Sixteen different 640 x 640 JPEGs, the size a Core answers for the server's request."""
    from PIL import Image, ImageDraw, ImageFilter
    rnd = random.Random(16)
    out = []
    for i in range(COVERS):
        im = Image.new("RGB", (640, 640), tuple(rnd.randrange(256) for _ in range(3)))
        draw = ImageDraw.Draw(im)
        for _ in range(40):
            x, y, r = rnd.randrange(640), rnd.randrange(640), rnd.randrange(20, 200)
            draw.ellipse((x - r, y - r, x + r, y + r), fill=tuple(rnd.randrange(256) for _ in range(3)))
        im = Image.blend(im.filter(ImageFilter.GaussianBlur(3)), Image.effect_noise((640, 640), 40).convert("RGB"), 0.12)
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=90)
        out.append(buf.getvalue())
    return out


def memory_loaded():
    from fake_roon_core import FakeCore

    pictures = covers()

    class CoverCore(FakeCore):
        """Serves a different picture for each image key."""

        async def _http(self, path, headers):
            target = urllib.parse.urlsplit(path)
            m = re.fullmatch(r"/api/image/bench-cover-(\d+)", target.path)
            if m:
                with self._lock:
                    self.image_requests.append(path)
                return HTTPStatus.OK, [("Content-Type", "image/jpeg")], pictures[int(m.group(1)) % COVERS]
            return await super()._http(path, headers)

    def zone(i):
        title = f"Bench Song {i}"
        return {"zone_id": "z1", "display_name": "Bench Room", "state": "playing", "queue_items_remaining": 3,
                "outputs": [{"output_id": "z1-out",
                             "volume": {"type": "number", "min": 0, "max": 100, "value": 40, "step": 1}}],
                "now_playing": {"seek_position": 1.0, "length": 240.0, "image_key": f"bench-cover-{i:02d}",
                                "one_line": {"line1": title}, "two_line": {"line1": title, "line2": "Bench"},
                                "three_line": {"line1": title, "line2": "Bench", "line3": "Album"}}}

    core = CoverCore(zones=[zone(0)]).start()
    try:
        with Server(args=["-roon-core", core.address], roon=True) as srv:
            core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/subscribe_zones"), what="subscription")
            ids = []
            for i in range(COVERS):
                if i:
                    core.changed({"zones_changed": [zone(i)]})
                deadline = time.monotonic() + 15
                while True:
                    _, feed = srv.get_json("/now")
                    url = feed.get("artwork_url") or ""
                    art = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("id", [""])[0]
                    if feed.get("title") == f"Bench Song {i}" and art and art not in ids:
                        ids.append(art)
                        break
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"cover {i} did not reach the feed")
                    time.sleep(0.02)
            note(f"{len(ids)} covers cached; {LOAD_REQUESTS} requests ...")

            # Displays and browsers: the feed, each cover, the text line; a few display names.
            errors = []

            def client(n, offset):
                c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                try:
                    for k in range(offset, offset + n):
                        kind = k % 4
                        if kind in (0, 1):
                            path, hdr = "/now", {"X-Vantro-Display": f"bench-{k % 8};1.0;;strip"}
                        elif kind == 2:
                            path, hdr = "/artwork?id=" + ids[k % len(ids)], {}
                        else:
                            path, hdr = "/text", {}
                        c.request("GET", path, headers=hdr)
                        r = c.getresponse()
                        r.read()
                        if r.status != 200:
                            errors.append((path, r.status))
                finally:
                    c.close()

            threads = [threading.Thread(target=client, args=(LOAD_REQUESTS // 4, t * LOAD_REQUESTS // 4)) for t in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            time.sleep(2)  # a refresh round or so, then the settled figure
            kb = rss_kb(srv.pid)

            # Then on to LONG_REQUESTS in all, with wrk: memory must not grow with use.
            per_thread = (LONG_REQUESTS - LOAD_REQUESTS) // 2
            paths = ["/now", "/now", "/text"] + ["/artwork?id=" + a for a in ids]
            out = subprocess.run(["wrk", "-t2", "-c16", "-d120s", "-s", os.path.join(HERE, "wrk", "mixed.lua"),
                                  f"http://127.0.0.1:{srv.port}", "--", str(per_thread)] + paths,
                                 check=True, capture_output=True, text=True, timeout=180).stdout
            done = int(re.search(r"^requests: (\d+)", out, re.M).group(1))
            bad = int(re.search(r"^errors: (\d+)", out, re.M).group(1))
            if bad:
                errors.append(("wrk mixed load", f"{bad} errors"))
            time.sleep(2)
            kb_long = rss_kb(srv.pid)
            still = sum(1 for a in ids if srv.get("/artwork?id=" + a)[0] == 200)
    finally:
        core.stop()
    mb = kb / 1024
    row(f"VmRSS after {LOAD_REQUESTS} requests, {still} covers", mb, "MB", "{:.1f}", "< 40 MB", mb < 40 and still == COVERS)
    growth = (kb_long - kb) / 1024
    row(f"VmRSS growth, {LOAD_REQUESTS} to {LOAD_REQUESTS + done} requests", growth, "MB", "{:+.1f}", "< +2 MB", growth < 2)
    if errors:
        failed("loaded requests", f"{len(errors)} non-200 answers, first {errors[0]}")


# ---------------------------------------------------------------- start-up and idle memory

def startup():
    out = subprocess.run([sys.executable, os.path.join(HERE, "startup.py")], check=True, capture_output=True,
                         text=True, env=dict(os.environ, RUNS="10"), timeout=120).stdout
    median = float(re.search(r"median=([\d.]+)", out).group(1))
    idle = int(re.search(r"idle_rss_kb (-?\d+)", out).group(1)) / 1024
    row("VmRSS idle after start", idle, "MB", "{:.1f}", "< 10 MB", idle < 10)
    row('start-up to first "/health" (median of 10)', median, "ms", "{:.1f}", "< 50 ms", median < 50)


def image():
    """The same figures for the container image (amd64), next to the native ones."""
    root = os.path.dirname(HERE)
    env = dict(os.environ, VANTRO_BIN=os.path.join(BUILD, "vantro-server"))
    script = ('tarball="$("$1/scripts/package-image" --out "$2" | tail -n 1)" && '
              'VANTRO_IMAGE="$tarball" exec python3 "$1/bench/image.py"')
    out = subprocess.run([os.path.join(root, "scripts", "podman-sandbox"), "bash", "-c", script, "-", root,
                          os.path.join(BUILD, "image")], check=True, capture_output=True, text=True, env=env,
                         timeout=1200).stdout
    size = int(re.search(r"image_bytes (\d+)", out).group(1)) / 1e6
    packed = int(re.search(r"tarball_bytes (\d+)", out).group(1)) / 1e6
    median = float(re.search(r"median=([\d.]+)", out).group(1))
    idle = int(re.search(r"idle_rss_kb (-?\d+)", out).group(1)) / 1024
    row("container image, uncompressed (amd64)", size, "MB", "{:.1f}", "<= 40 MB", size <= 40)
    row("  its docker-archive tarball", packed, "MB", "{:.1f}")
    row("VmRSS idle after start, in the container", idle, "MB", "{:.1f}", "< 10 MB", idle < 10)
    row('start-up to first "/health", in the container (podman start, median of 5)', median, "ms", "{:.1f}")


# ---------------------------------------------------------------- event streams and 304s

def pushed():
    import events
    events.rows(row, failed, note, Server)


def main():
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(k, None)
    t0 = time.monotonic()
    micro()
    for step, name in ((load, '"/now" under wrk'), (memory_loaded, "VmRSS loaded"), (startup, "start-up"),
                       (image, "container image"), (pushed, "events and 304")):
        try:
            step()
        except Exception as e:  # one broken step leaves the other rows standing
            failed(name, repr(e))
    widths = [max(len(r[i]) for r in rows + [("name", "figure", "unit", "target", "result")]) for i in range(5)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(line.format("name", "figure", "unit", "target", "result"))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(r[0], r[1].rjust(widths[1]), *r[2:]))
    print(f"\n({time.monotonic() - t0:.0f} s; {os.cpu_count()} cores, shared with whatever else runs)")
    return 1 if any(r[4].startswith("FAILED") for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
