#!/usr/bin/python3
# needs: mpd mpc sox metaflac
# needs: py:PIL
"""The real server following a real MPD: a private daemon on loopback (and on
a unix socket) with a null output plays short tagged FLAC files made here.
Playing, pausing and skipping reach the feed and the event stream, covers of
both kinds (inside the file, beside it) are served, /control drives the
daemon, a daemon killed and started again is followed again, and a wrong or
missing password is said in the feed."""
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import Server, free_port, poll  # noqa: E402

EMBEDDED = 'Ünïcode "Quoted" Album/01 Embedded.flac'
BESIDE = "Other/02 Beside.flac"
BARE = "Bare/03 Bare.flac"
PASSWORD = "pass word"


def picture(path, size, colour):
    Image.new("RGB", size, colour).save(path)


def make_music(root):
    """Three tagged FLAC files of ten minutes' silence (long enough that none
    ends by itself while a slow run drives the queue): one with a picture
    inside, one with a cover.png beside it, one with no cover at all."""
    tags = {
        EMBEDDED: ["TITLE=Straße “One”", "ARTIST=Motörhead", "ARTIST=Björk", "ALBUM=Ünïcode \"Quoted\" Album",
                   "ALBUMARTIST=Various Ärtists", "GENRE=Rock", "DATE=2019-05-01", "TRACKNUMBER=1",
                   "TRACKTOTAL=3", "DISCNUMBER=2"],
        BESIDE: ["TITLE=Beside", "ARTIST=Second", "ALBUM=Other", "TRACKNUMBER=2"],
        BARE: ["TITLE=Bare", "ARTIST=Third", "ALBUM=Bare"],
    }
    for rel, fields in tags.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", path, "trim", "0", "600"], check=True)
        subprocess.run(["metaflac"] + ["--set-tag=" + f for f in fields] + [path], check=True)
    inside = os.path.join(root, "inside.png")
    picture(inside, (300, 200), (200, 30, 30))
    subprocess.run(["metaflac", "--import-picture-from=" + inside, os.path.join(root, EMBEDDED)], check=True)
    os.remove(inside)
    picture(os.path.join(root, "Other", "cover.png"), (1000, 500), (30, 30, 200))


class Daemon:
    """A private mpd --no-daemon on 127.0.0.1 and a unix socket."""

    def __init__(self, tmp, music, password=None):
        self.dir = tempfile.mkdtemp(prefix="mpd-", dir=tmp)
        self.port = free_port()
        self.socket = os.path.join(self.dir, "socket")
        self.password = password
        self.conf = os.path.join(self.dir, "mpd.conf")
        lines = [
            f'music_directory "{music}"',
            f'db_file "{self.dir}/db"',
            f'state_file "{self.dir}/state"',
            f'log_file "{self.dir}/log"',
            f'bind_to_address "127.0.0.1"',
            f'bind_to_address "{self.socket}"',
            f"port \"{self.port}\"",
            'audio_output {\n  type "null"\n  name "null"\n  mixer_type "software"\n}',
        ]
        if password:
            lines.append(f'password "{password}@read,add,control,admin"')
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        with open(os.path.join(self.dir, "stderr"), "ab") as err:
            self.proc = subprocess.Popen(["mpd", "--no-daemon", self.conf], stdout=subprocess.DEVNULL, stderr=err)
        poll(self.reachable, bool, timeout=20, what="mpd to listen")
        return self

    def reachable(self):
        if self.proc.poll() is not None:
            raise AssertionError("mpd ended: " + open(os.path.join(self.dir, "stderr")).read())
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)

    def mpc(self, *args):
        host = f"{self.password}@127.0.0.1" if self.password else "127.0.0.1"
        return subprocess.run(["mpc", "-h", host, "-p", str(self.port)] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def queue_all(self):
        self.mpc("update", "--wait")
        self.mpc("clear")
        for rel in (EMBEDDED, BESIDE, BARE):
            self.mpc("add", rel)
        self.mpc("play", "1")


class Events:
    """The server's /events stream: each feed it pushes, in order."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert b" 200 " in head.split(b"\r\n")[0], head

    def until(self, ok, what):
        """Reads feeds until one satisfies ok; fails after 30 s."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            while b"\n\n" in self.buf:
                block, self.buf = self.buf.split(b"\n\n", 1)
                for line in block.split(b"\n"):
                    if line.startswith(b"data: "):
                        feed = json.loads(line[6:])
                        if ok(feed):
                            return feed
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        raise AssertionError("no event with " + what)

    def close(self):
        self.sock.close()


class MpdEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantro-mpd-")
        cls.music = os.path.join(cls.tmp, "music")
        make_music(cls.music)
        cls.daemons = []

    @classmethod
    def tearDownClass(cls):
        for d in cls.daemons:
            if d.proc and d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def daemon(self, password=None):
        d = Daemon(self.tmp, self.music, password)
        self.daemons.append(d)
        d.start()
        d.queue_all()
        return d

    def now(self, srv):
        return srv.get_json("/now")[1]

    def wait_feed(self, srv, ok, what):
        return poll(lambda: self.now(srv), ok, timeout=30, what=what)

    def cover(self, srv, feed):
        status, headers, body = srv.get(feed["artwork_url"].split(str(srv.port), 1)[1])
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/jpeg")
        return Image.open(io.BytesIO(body))

    def test_follows_controls_and_survives_a_restart(self):
        mpd = self.daemon()
        with Server(args=["-mpd-server", f"127.0.0.1:{mpd.port}", "-prefer", "mpd"]) as srv:
            feed = self.wait_feed(srv, lambda f: f["state"] == "playing", "the playing song")
            self.assertEqual(feed["source"], "mpd")
            self.assertEqual(feed["title"], "Straße “One”")
            self.assertEqual(feed["artist"], "Motörhead, Björk")
            self.assertEqual(feed["album"], 'Ünïcode "Quoted" Album')
            self.assertEqual(feed["album_artist"], "Various Ärtists")
            self.assertEqual(feed["genre"], "Rock")
            self.assertEqual(feed["year"], 2019)
            self.assertEqual((feed["track_number"], feed["disc_number"]), (1, 2))
            self.assertEqual(feed["duration"], 600.0)
            self.assertEqual((feed["queue_index"], feed["queue_count"], feed["queue_remaining"]), (1, 3, 2))
            self.assertEqual(feed["volume"], 100)
            self.assertEqual(feed["text"], 'Motörhead, Björk - Straße “One” (Ünïcode "Quoted" Album)')
            self.assertEqual(feed["text_ascii"], 'Motorhead, Bjork - Strasse "One" (Unicode "Quoted" Album)')
            self.assertIsNone(feed["error"])
            health = srv.get_json("/health")[1]
            self.assertIn("mpd", health["sources"])
            self.assertEqual(health["mpd"], "playing")

            # The picture inside the file, through a path with spaces and quotes.
            feed = self.wait_feed(srv, lambda f: f["artwork_url"], "the embedded cover")
            self.assertEqual(self.cover(srv, feed).size, (300, 200))

            # A pause made on the daemon is pushed, not waited for.
            events = Events(srv.port)
            try:
                mpd.mpc("pause")
                events.until(lambda f: f["state"] == "paused" and f["source"] == "mpd", "the pause")
                mpd.mpc("next")
                feed = events.until(lambda f: f["title"] == "Beside", "the next song")
                self.assertEqual(feed["queue_index"], 2)
            finally:
                events.close()

            # The cover file beside the song, fitted to 640 x 640.
            feed = self.wait_feed(srv, lambda f: f["title"] == "Beside" and f["artwork_url"], "the cover beside")
            self.assertEqual(self.cover(srv, feed).size, (640, 320))

            # /control drives the daemon.
            def control(action, value=None):
                q = f"/control?action={action}" + (f"&value={value}" if value is not None else "")
                return srv.get_json(q)

            self.assertEqual(control("play"), (200, {"ok": True, "source": "mpd"}))
            poll(lambda: mpd.mpc("status"), lambda s: "[playing]" in s, what="mpd to play")
            self.wait_feed(srv, lambda f: f["state"] == "playing" and f["title"] == "Beside", "playing again")
            self.assertEqual(control("next")[0], 200)
            self.wait_feed(srv, lambda f: f["title"] == "Bare", "the third song")
            self.assertEqual(control("previous")[0], 200)
            self.wait_feed(srv, lambda f: f["title"] == "Beside", "back to the second")
            self.assertEqual(control("volume", 30)[0], 200)
            self.wait_feed(srv, lambda f: f["volume"] == 30, "the volume")
            self.assertIn("volume: 30%", mpd.mpc("status"))
            self.assertEqual(control("volume"), (400, {"error": "volume needs value=0..100", "ok": False}))
            self.assertEqual(control("dance"), (400, {"error": "unknown action", "ok": False}))
            self.assertEqual(control("playpause")[0], 200)
            self.wait_feed(srv, lambda f: f["state"] == "paused", "paused by playpause")
            self.assertIn("[paused]", mpd.mpc("status"))
            self.assertEqual(control("play")[0], 200)
            self.wait_feed(srv, lambda f: f["state"] == "playing", "resumed")

            # The daemon goes away: said in the feed; back: followed again.
            mpd.stop()
            gone = f"Cannot reach MPD at 127.0.0.1:{mpd.port}"
            feed = self.wait_feed(srv, lambda f: f["state"] == "not_running", "the daemon's absence")
            self.assertEqual(feed["error"], gone)
            self.assertEqual(srv.get_json("/health")[1]["mpd"], gone)
            self.assertEqual(control("play"), (400, {"error": "MPD is not connected", "ok": False}))
            mpd.start()
            feed = self.wait_feed(srv, lambda f: f["state"] == "playing", "the daemon again")
            self.assertEqual(feed["title"], "Beside")
            self.assertIsNone(feed["error"])
            self.assertEqual(srv.proc.poll(), None)
            self.assertIn("MPD: Cannot reach MPD at", srv.log())

    def test_unix_socket(self):
        mpd = self.daemon()
        with Server(args=["-mpd-server", mpd.socket]) as srv:
            feed = self.wait_feed(srv, lambda f: f["state"] == "playing", "the song over the socket")
            self.assertEqual(feed["title"], "Straße “One”")
            feed = self.wait_feed(srv, lambda f: f["artwork_url"], "the cover over the socket")
            self.assertEqual(self.cover(srv, feed).size, (300, 200))
            mpd.mpc("pause")
            self.wait_feed(srv, lambda f: f["state"] == "paused", "the pause over the socket")
            self.assertEqual(srv.get_json("/now?source=mpd")[1]["state"], "paused")
            self.assertEqual(srv.get_json("/sources")[1]["mpd"]["title"], "Straße “One”")

    def test_passwords(self):
        mpd = self.daemon(PASSWORD)
        server = f"127.0.0.1:{mpd.port}"
        cases = [
            ("right", ["-mpd-password", PASSWORD], None),
            ("wrong", ["-mpd-password", "nope"], "MPD refused the password"),
            ("missing", [], "MPD asks for a password"),
        ]
        for name, args, error in cases:
            with self.subTest(name), Server(args=["-mpd-server", server] + args) as srv:
                if error is None:
                    feed = self.wait_feed(srv, lambda f: f["state"] == "playing", "the song behind the password")
                    self.assertEqual(feed["title"], "Straße “One”")
                    self.wait_feed(srv, lambda f: f["artwork_url"], "the cover behind the password")
                else:
                    feed = self.wait_feed(srv, lambda f: f["error"], "the refusal")
                    self.assertEqual((feed["state"], feed["error"]), ("not_running", error))
                self.assertIsNone(srv.proc.poll())

    def test_environment_and_settings_file(self):
        mpd = self.daemon(PASSWORD)
        with Server(env={"VANTRO_MPD_SERVER": f"127.0.0.1:{mpd.port}", "VANTRO_MPD_PASSWORD": PASSWORD}) as srv:
            self.wait_feed(srv, lambda f: f["state"] == "playing", "the song set by the environment")
            with open(os.path.join(srv.data, "config.json")) as f:
                written = json.load(f)
            # What the environment set is for this run only.
            self.assertEqual(written["mpd"], {"server": "", "password": ""})
        data = tempfile.mkdtemp(prefix="vantro-mpd-data-", dir=self.tmp)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"mpd": {"server": f"127.0.0.1:{mpd.port}", "password": PASSWORD}}, f)
        with Server(data=data) as srv:
            self.wait_feed(srv, lambda f: f["state"] == "playing", "the song set by config.json")


if __name__ == "__main__":
    unittest.main(verbosity=2)
