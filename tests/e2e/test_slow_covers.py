#!/usr/bin/python3
"""Slow covers never hold back the Plex poll.

The fake Plex server answers every cover only after longer than the
server's cover time limit, so each cover the server asks for holds a
download for the whole limit. The test moves the player through twelve
tracks with covers of their own, one after another as soon as the feed
shows each, so that a dozen covers are wanted while the first ones are
still downloading; every track change must still reach /now within a few
refresh periods (1.5 s each). Once the covers answer at once again, the
cover of the newest track arrives without waiting for all the stale ones."""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import Server, poll  # noqa: E402

FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-slow-covers"
COVER_DELAY = 9  # longer than the server's 8 s limit for a cover
TRACKS = 12
# A track change is picked up by the next poll, at most one 1.5 s refresh
# period later, plus the poll itself: five periods leave room for a loaded
# machine and sanitizers, while a poll queued behind the covers waits 8 s or more.
CHANGE_LIMIT = 7.5


class SlowCovers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake_proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--token", TOKEN, "--cover-delay", str(COVER_DELAY)],
                                         stdout=subprocess.PIPE, text=True)
        line = cls.fake_proc.stdout.readline().split()
        assert line and line[0] == "PORT", line
        cls.fake = "http://127.0.0.1:%s" % line[1]
        cls.srv = Server(args=["-plex-server", "127.0.0.1:" + line[1], "-plex-token", TOKEN],
                         env={"VANTRO_PLEX": "1"})
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        cls.fake_proc.terminate()
        cls.fake_proc.wait(10)

    def control(self, **kw):
        query = "&".join("%s=%s" % (k, urllib.request.quote(str(v))) for k, v in kw.items())
        with urllib.request.urlopen(self.fake + "/_control?" + query, timeout=5) as r:
            r.read()

    def now(self):
        status, feed = self.srv.get_json("/now")
        self.assertEqual(status, 200)
        return feed

    def change_track(self, n, **more):
        """Makes track n play and returns how long the feed took to show it."""
        title = "Take %d" % n
        self.control(title=title, variant=n, **more)
        start = time.monotonic()
        poll(self.now, lambda f: f.get("title") == title, timeout=60, what=title + " in /now", interval=0.05)
        return time.monotonic() - start

    def test_track_changes_pass_slow_covers(self):
        took = [self.change_track(n) for n in range(1, TRACKS + 1)]
        # Twelve covers are now wanted and none has arrived: one more change.
        took.append(self.change_track(TRACKS + 1))
        late = [(n + 1, round(t, 1)) for n, t in enumerate(took) if t > CHANGE_LIMIT]
        self.assertEqual(late, [], "track changes that waited behind covers (track, seconds)")

        with urllib.request.urlopen(self.fake + "/_requests", timeout=5) as r:
            covers = [q for q in json.loads(r.read()) if q["path"].startswith("/library/")]
        self.assertGreaterEqual(len(covers), 4, "the covers were never asked for")

        # Covers answer at once again: the newest track's cover comes before the
        # stale ones still waiting (each of which may take the 8 s limit).
        self.control(cover_delay=0)
        self.change_track(TRACKS + 2)
        feed = poll(self.now, lambda f: bool(f.get("artwork_url")), timeout=60, what="the newest cover",
                    interval=0.1)
        self.assertEqual(feed["title"], "Take %d" % (TRACKS + 2))
        status, _, body = self.srv.get(feed["artwork_url"].split(str(self.srv.port), 1)[1])
        self.assertEqual(status, 200)
        self.assertEqual(body[:2], b"\xff\xd8")


if __name__ == "__main__":
    unittest.main(verbosity=2)
