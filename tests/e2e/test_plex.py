#!/usr/bin/python3
# needs: py:PIL
"""The real server with Plex on, against the fake Plex server on loopback:
the playing track reaches /now and /sources, its cover is served as a
baseline JPEG of the fitted size, a rejected token is reported, and the
token never travels in a request address."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from server import free_port  # noqa: E402

SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("VANTRO_BIN", os.path.join(SRC, "build", "vantro-server"))
FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-9f3a7c-secret"


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.headers, r.read()


def get_json(url):
    return json.loads(get(url)[2])


def wait_for(what, fn, timeout=20):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            last = fn()
            if last:
                return last
        except (OSError, urllib.error.URLError, ValueError) as e:
            last = e
        time.sleep(0.2)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class PlexEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.tmp = tempfile.mkdtemp(prefix="vantro-plex-")
        fake = subprocess.Popen([sys.executable, FAKE, "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        cls.procs.append(fake)
        line = fake.stdout.readline().split()
        assert line and line[0] == "PORT", line
        cls.fake = "http://127.0.0.1:%s" % line[1]
        cls.port = free_port()
        cls.base = "http://127.0.0.1:%d" % cls.port
        env = dict(os.environ, VANTRO_PLEX="1")
        cls.log = open(os.path.join(cls.tmp, "stdout.txt"), "w")
        server = subprocess.Popen(
            [BIN, "-data", os.path.join(cls.tmp, "data"), "-port", str(cls.port), "-no-roon", "-no-bonjour",
             "-plex-server", "127.0.0.1:" + line[1], "-plex-token", TOKEN],
            env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        cls.procs.append(server)
        wait_for("/health", lambda: get(cls.base + "/health")[0] == 200)

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        cls.log.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def control(self, **kw):
        get(self.fake + "/_control?" + "&".join("%s=%s" % kv for kv in kw.items()))

    def fake_requests(self):
        return get_json(self.fake + "/_requests")

    def cover(self, size, previous=None):
        """Waits for the feed's cover address (other than previous) and checks the picture it gives."""
        def ready():
            f = get_json(self.base + "/now")
            return f if f.get("artwork_url") and f["artwork_url"] != previous else None
        feed = wait_for("artwork_url", ready)
        self.assertTrue(feed["artwork_url"].startswith("http://127.0.0.1:%d/artwork?id=" % self.port),
                        feed["artwork_url"])
        status, headers, body = get(feed["artwork_url"])
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        im = Image.open(io.BytesIO(body))
        self.assertEqual(im.format, "JPEG")
        self.assertEqual(im.size, size)
        self.assertNotIn("progressive", im.info)
        self.assertNotIn("progression", im.info)
        return feed, im.convert("RGB")

    def test_1_track_and_cover(self):
        now = wait_for("the Plex track in /now", lambda: (lambda f: f if f.get("title") == "Blue in Green" else None)(
            get_json(self.base + "/now")))
        self.assertEqual(now["source"], "plex")
        self.assertEqual(now["state"], "playing")
        self.assertEqual(now["artist"], "Miles Davis")
        self.assertEqual(now["album"], "Kind of Blue")
        self.assertEqual(now["duration"], 337.0)
        self.assertGreaterEqual(now["position"], 61.5)
        self.assertIsNone(now["error"])

        sources = get_json(self.base + "/sources")
        self.assertEqual(list(sources), ["plex"])
        self.assertEqual(sources["plex"]["title"], "Blue in Green")

        # 1500 x 1000 progressive JPEG -> 640 x 426 baseline.
        feed, _ = self.cover((640, 426))
        status, _, same = get(self.base + "/artwork.jpg")
        self.assertEqual(status, 200)
        self.assertEqual(same, get(feed["artwork_url"])[2])

        # A PNG with a transparent border: black corners, red middle, 640 x 640.
        self.control(cover="png")
        png, im = self.cover((640, 640), feed["artwork_url"])
        for xy in [(0, 0), (639, 0), (0, 639), (639, 639), (60, 60)]:
            self.assertTrue(all(c <= 12 for c in im.getpixel(xy)), (xy, im.getpixel(xy)))
        r, g, b = im.getpixel((320, 320))
        self.assertGreater(r, 190)
        self.assertLess(g, 50)

        self.control(cover="webp")
        _, im = self.cover((640, 640), png["artwork_url"])
        r, g, b = im.getpixel((320, 320))
        self.assertGreater(g, 120)
        self.assertLess(r, 60)

    def test_2_token_only_in_header(self):
        wait_for("a few polls", lambda: len(self.fake_requests()) >= 3)
        reqs = self.fake_requests()
        sessions = [r for r in reqs if r["path"].startswith("/status/sessions")]
        self.assertTrue(sessions)
        covers = [r for r in reqs if r["path"].startswith("/library/")]
        self.assertTrue(covers, "the cover was never fetched")
        for r in reqs:
            self.assertNotIn(TOKEN, r["path"])
            headers = {k.lower(): v for k, v in r["headers"].items()}
            self.assertEqual(headers.get("x-plex-token"), TOKEN)
            self.assertEqual([k for k, v in headers.items() if TOKEN in v], ["x-plex-token"])
        for r in sessions:
            self.assertEqual(r["path"], "/status/sessions")
            headers = {k.lower(): v for k, v in r["headers"].items()}
            self.assertEqual(headers.get("accept"), "application/json")
            self.assertEqual(headers.get("x-plex-product"), "Vantro")
            self.assertEqual(headers.get("x-plex-client-identifier"), "com.dovrek.vantro-server")
        for r in covers:
            self.assertEqual({k.lower(): v for k, v in r["headers"].items()}.get("accept"), "image/*")

    def test_3_failures_are_reported(self):
        for mode, error in [("401", "Plex token was rejected"),
                            ("500", "Plex server answered 500"),
                            ("garbage", "Unexpected answer from the Plex server")]:
            self.control(mode=mode)
            src = wait_for(error, lambda: (lambda s: s if s["plex"]["error"] == error else None)(
                get_json(self.base + "/sources")))
            self.assertEqual(src["plex"]["state"], "stopped" if mode == "garbage" else "not_running")
            self.assertEqual(get_json(self.base + "/health")["plex"], error)
        self.control(mode="slow")
        wait_for("a time-out", lambda: (get_json(self.base + "/sources")["plex"]["error"] or "").startswith(
            "Plex server not reachable ("), timeout=30)
        self.control(mode="ok")
        wait_for("recovery", lambda: get_json(self.base + "/sources")["plex"]["title"] == "Blue in Green",
                 timeout=30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
