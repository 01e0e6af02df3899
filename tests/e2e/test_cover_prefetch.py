#!/usr/bin/python3
"""Covers are fetched as soon as a source reports a new track, before any
display asks: the test never asks for /now, /text or a zone until the cover
is already stored, and only looks through /sources and /artwork?id=, which
start no fetch themselves."""
import os
import subprocess
import sys
import unittest
import urllib.request

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server, poll  # noqa: E402

TOKEN = "tok-prefetch"


def art_id(key):
    h = 14695981039346656037
    for b in key.encode():
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return format(h, "x")


def np(title, key):
    return {"seek_position": 1.0, "length": 200.0, "image_key": key,
            "one_line": {"line1": title}, "two_line": {"line1": title, "line2": "Band"},
            "three_line": {"line1": title, "line2": "Band", "line3": "Album"}}


def zone(zid, name, title, key):
    return {"zone_id": zid, "display_name": name, "state": "playing", "now_playing": np(title, key),
            "outputs": [{"output_id": zid + "-out"}]}


class CoverPrefetch(unittest.TestCase):
    def test_plex_cover_is_stored_before_any_display_asks(self):
        fake = subprocess.Popen([sys.executable, os.path.join(SRC, "tests", "fixtures", "fake_plex.py"),
                                 "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (fake.terminate(), fake.wait(10)))
        line = fake.stdout.readline().split()
        self.assertEqual(line[:1], ["PORT"])
        plex = Server(args=["-plex-server", "127.0.0.1:" + line[1], "-plex-token", TOKEN], env={"VANTRO_PLEX": "1"})
        srv = plex.start()
        self.addCleanup(srv.__exit__)

        def plex_track():
            return srv.get_json("/sources")[1]["plex"]

        # Nothing but /sources is asked: the cover must be stored all the same.
        first = poll(plex_track, lambda t: t["title"] and t["artwork_url"], timeout=20, what="stored Plex cover")
        status, headers, body = srv.get(first["artwork_url"].split(str(srv.port), 1)[1])
        self.assertEqual((status, headers.get("content-type"), body[:2]), (200, "image/jpeg", b"\xff\xd8"))

        # A new cover address (the track's picture changed) is fetched the same way.
        urllib.request.urlopen(f"http://127.0.0.1:{line[1]}/_control?cover=png", timeout=5).read()
        second = poll(plex_track, lambda t: t["artwork_url"] and t["artwork_url"] != first["artwork_url"],
                      timeout=20, what="second stored Plex cover")
        status, _, body = srv.get(second["artwork_url"].split(str(srv.port), 1)[1])
        self.assertEqual((status, body[:2]), (200, b"\xff\xd8"))

    def test_every_roon_zone_cover_is_fetched_when_seen(self):
        core = FakeCore(zones=[zone("z1", "Kitchen", "One", "k1"), zone("z2", "Den", "Two", "k2")]).start()
        self.addCleanup(core.stop)
        srv = Server(args=["-roon-core", core.address], roon=True, env={"VANTRO_PLATFORM": "NAS"}).start()
        self.addCleanup(srv.__exit__)

        def fetched(key):
            return any(r.startswith(f"/api/image/{key}?") for r in list(core.image_requests))

        # Both zones' covers, the followed one and the other, with no zone ever asked for.
        poll(lambda: fetched("k1") and fetched("k2"), bool, timeout=20, what="both zone covers fetched")
        for key in ("k1", "k2"):
            status, _, body = poll(lambda: srv.get("/artwork?id=" + art_id("roon:" + key)),
                                   lambda r: r[0] == 200, timeout=20, what=f"cover {key} stored")
            self.assertEqual(body[:2], b"\xff\xd8")

        # A new track in either zone: its cover follows at once.
        followed = srv.get_json("/sources")[1]["roon"]["zone"]
        other = "Den" if followed == "Kitchen" else "Kitchen"
        zid = "z2" if other == "Den" else "z1"
        core.changed({"zones_changed": [zone(zid, other, "Three", "k3")]})
        poll(lambda: fetched("k3"), bool, timeout=20, what="cover of the other zone's new track")
        poll(lambda: srv.get("/artwork?id=" + art_id("roon:k3"))[0], lambda s: s == 200, timeout=20,
             what="new cover stored")


if __name__ == "__main__":
    unittest.main()
