#!/usr/bin/python3
"""Covers that would cost far more to decode than their files weigh.

A fake Plex server plays a track whose cover is a picture the test makes:
a PNG of 7071 x 7071 (about 150 KB), a lossless WebP of 7000 x 7000 (34
bytes) and a progressive 4:4:4 JPEG whose header claims 7000 x 7000, and a
sound JPEG followed by 40 MiB of padding (a body longer than any cover).
For each, on a server of its own, the cover is fetched, then a sound
cover is shown for another track, and then:
- the peak resident size of the server (VmHWM) has not grown by more
  than the decode budget's worth since before the picture came;
- going back to the track of that picture shows the PNG (read a few rows
  at a time into a smaller picture) and no cover for the others: they were
  refused, not decoded (nor decoded from the front of the cut body).
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request
import json
import zlib

SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import Server, memory_kb, poll  # noqa: E402

try:
    from PIL import Image
except ImportError:  # pragma: no cover
    sys.exit("test_cover_bombs needs Pillow for Debian's python3: apt-get install python3-pil "
             "(scripts/setup, the e2e stage)")

FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-bombs"
SANITIZED = bool(os.environ.get("VANTRO_SANITIZED"))
# The decode budget is 40 MiB; the rest of the ~64 MB a picture may cost is
# the resampled copy, the encoder and the allocator's slack.
PEAK_GROWTH_KB = 64 * 1024


def png_bomb(side):
    """A valid grey PNG of side x side, compressed as it is sent."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    z = zlib.compressobj(9)
    row = b"\0" * (1 + side * 3)
    parts = [z.compress(row) for _ in range(side)]
    parts.append(z.flush())
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b"")


class Bits:
    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, count):
        self.value |= (value & ((1 << count) - 1)) << self.count
        self.count += count

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def webp_bomb(side):
    """A lossless WebP of one colour: every code has one symbol, so each of
    its pixels takes no bits at all, whatever the size."""
    b = Bits()
    b.put(0x2F, 8)
    b.put(side - 1, 14)
    b.put(side - 1, 14)
    b.put(0, 1)  # no alpha
    b.put(0, 3)  # version
    b.put(0, 1)  # no transform
    b.put(0, 1)  # no colour cache
    b.put(0, 1)  # one group of codes
    for symbol in (80, 40, 120, 255, 0):  # green, red, blue, alpha, distance
        b.put(1, 1)  # a simple code
        b.put(0, 1)  # of one symbol
        b.put(1, 1)  # given in 8 bits
        b.put(symbol, 8)
    payload = b.bytes()
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def jpeg_bomb(side):
    """A progressive 4:4:4 JPEG whose frame header claims side x side: the
    decoder takes the room for every coefficient before it reads a scan."""
    out = io.BytesIO()
    Image.new("RGB", (64, 64), (200, 30, 60)).save(out, "JPEG", progressive=True, subsampling=0, quality=90)
    data = bytearray(out.getvalue())
    sof = data.find(b"\xff\xc2")
    assert sof > 0, "Pillow wrote no progressive frame"
    struct.pack_into(">HH", data, sof + 5, side, side)
    return bytes(data)


def padded_jpeg():
    """A sound JPEG cover with 40 MiB after its end: longer than any cover."""
    out = io.BytesIO()
    Image.new("RGB", (300, 300), (10, 120, 90)).save(out, "JPEG", quality=80)
    return out.getvalue() + b"\0" * (40 << 20)


class CoverBombs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantro-bombs-")
        cls.files = {}
        for name, make in (("png", lambda: png_bomb(7071)), ("webp", lambda: webp_bomb(7000)),
                           ("jpeg", lambda: jpeg_bomb(7000)), ("padded", padded_jpeg)):
            path = os.path.join(cls.tmp, name)
            with open(path, "wb") as f:
                f.write(make())
            cls.files[name] = path
        cls.fake_proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--token", TOKEN], stdout=subprocess.PIPE,
                                         text=True)
        line = cls.fake_proc.stdout.readline().split()
        assert line and line[0] == "PORT", line
        cls.fake_port = line[1]
        cls.fake = "http://127.0.0.1:%s" % line[1]

    @classmethod
    def tearDownClass(cls):
        cls.fake_proc.terminate()
        cls.fake_proc.wait(10)
        cls.fake_proc.stdout.close()
        for path in cls.files.values():
            os.unlink(path)
        os.rmdir(cls.tmp)

    def control(self, **kw):
        query = urllib.parse.urlencode(kw)
        with urllib.request.urlopen(self.fake + "/_control?" + query, timeout=5) as r:
            r.read()

    def cover_asked(self, variant):
        with urllib.request.urlopen(self.fake + "/_requests", timeout=5) as r:
            return any(q["path"].endswith("?v=%d" % variant) for q in json.loads(r.read()))

    def test_pictures_that_cost_more_than_they_weigh(self):
        for n, name in enumerate(("png", "webp", "jpeg", "padded")):
            with self.subTest(picture=name):
                bomb, sound = 100 + 2 * n, 101 + 2 * n
                self.control(cover_file="none", variant=0, title="Warm-up %d" % n)
                with Server(args=["-plex-server", "127.0.0.1:" + self.fake_port, "-plex-token", TOKEN],
                            env={"VANTRO_PLEX": "1"}) as srv:
                    now = lambda: srv.get_json("/now")[1]  # noqa: E731
                    # A sound cover first, so that the baseline holds one decode.
                    poll(now, lambda f: f.get("title") == "Warm-up %d" % n and bool(f.get("artwork_url")),
                         timeout=60, what="the first cover")
                    _, before = memory_kb(srv.pid)

                    self.control(cover_file=self.files[name], variant=bomb, title="Bomb %d" % n)
                    poll(lambda: self.cover_asked(bomb), lambda asked: asked, timeout=60,
                         what="the %s picture fetched" % name)
                    self.control(cover_file="none", variant=sound, title="After %d" % n)
                    poll(now, lambda f: f.get("title") == "After %d" % n and bool(f.get("artwork_url")),
                         timeout=60, what="the cover after the %s picture" % name)
                    _, peak = memory_kb(srv.pid)
                    # A sanitizer's shadow memory and its quarantine of freed
                    # blocks say nothing of what the program itself holds.
                    if not SANITIZED:
                        self.assertLess(peak - before, PEAK_GROWTH_KB,
                                        "peak resident size grew by %d kB with the %s picture" % (peak - before, name))

                    # Back to the picture's track: the PNG, read a few rows at a
                    # time at a quarter of its size, is shown; the others were
                    # refused within the last 30 s, so no cover.
                    self.control(cover_file=self.files[name], variant=bomb, title="Bomb again %d" % n)
                    if name == "png":
                        # Its decode may still be under way (a sanitizer makes
                        # it slow): the cover comes when it is done.
                        poll(now, lambda f: f.get("title") == "Bomb again %d" % n and bool(f.get("artwork_url")),
                             timeout=60, what="the PNG picture shown")
                    else:
                        feed = poll(now, lambda f: f.get("title") == "Bomb again %d" % n, timeout=60,
                                    what="the picture's track again")
                        self.assertIsNone(feed.get("artwork_url"), "the %s picture was decoded" % name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
