#!/usr/bin/python3
"""The real server against a Plex server that turns hostile, and against a
client that tries to send the stored Plex token elsewhere.

- Answers nested millions of levels deep are refused as unexpected, and the
  server's resident memory afterwards stays within a few MB of before.
- A post that moves the Plex address to another host or port without a token
  never makes the server send the stored token there.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from server import Server, free_port, memory_kb, poll  # noqa: E402

SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-hostile-5e1d"
UNEXPECTED = "Unexpected answer from the Plex server"
SANITIZED = bool(os.environ.get("VANTRO_SANITIZED"))
# Generous: the refused answer itself is 8 MiB, and it must not stay.
RSS_SLACK_KB = 16 * 1024


def start_fake(token):
    fake = subprocess.Popen([sys.executable, FAKE, "--token", token], stdout=subprocess.PIPE, text=True)
    line = fake.stdout.readline().split()
    assert line and line[0] == "PORT", line
    return fake, int(line[1])


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def fetch_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


class HostileAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=ResourceWarning)
        cls.fake, port = start_fake(TOKEN)
        cls.fake_url = "http://127.0.0.1:%d" % port
        cls.srv = Server(args=["-plex-server", "127.0.0.1:%d" % port, "-plex-token", TOKEN],
                         env={"VANTRO_PLEX": "1"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        stop(cls.fake)

    def control(self, mode):
        fetch_json(self.fake_url + "/_control?mode=" + mode)

    def polls(self):
        return sum(1 for r in fetch_json(self.fake_url + "/_requests") if r["path"] == "/status/sessions")

    def plex(self):
        return self.srv.get_json("/sources")[1].get("plex") or {}

    def settled(self):
        """Waits for the track and its cover, then for a few more polls, so that memory has found its level."""
        poll(self.plex, lambda p: p.get("title") == "Blue in Green" and not p.get("error"), timeout=30,
             what="the Plex track")
        poll(lambda: self.srv.get_json("/now")[1], lambda f: f.get("artwork_url"), timeout=30, what="the cover")
        self.srv.get("/artwork.jpg")
        start = self.polls()
        poll(self.polls, lambda n: n >= start + 3, timeout=30, what="three more polls")

    def test_nested_answers_are_refused_and_cost_nothing_after(self):
        for mode in ("deep-list", "deep-object"):
            with self.subTest(mode=mode):
                self.control("ok")
                self.settled()
                rss_before, _ = memory_kb(self.srv.pid)

                self.control(mode)
                got = poll(self.plex, lambda p: p.get("error") == UNEXPECTED, timeout=30, what=UNEXPECTED)
                self.assertEqual(got["state"], "stopped")
                # Several refused answers in a row, the process answering all along.
                start = self.polls()
                poll(self.polls, lambda n: n >= start + 3, timeout=30, what="more hostile polls")
                self.assertEqual(self.plex().get("error"), UNEXPECTED)
                self.assertEqual(self.srv.get("/now")[0], 200)
                rss_after, hwm = memory_kb(self.srv.pid)
                print("%s: VmRSS %d kB before, %d kB after; VmHWM %d kB" % (mode, rss_before, rss_after, hwm),
                      file=sys.stderr)
                if not SANITIZED:
                    self.assertLess(rss_after - rss_before, RSS_SLACK_KB,
                                    "VmRSS %d kB before, %d kB after" % (rss_before, rss_after))
                    # The answer's 8 MiB and the buffer it grows in, never its nesting.
                    self.assertLess(hwm - rss_before, 64 * 1024, "VmHWM %d kB" % hwm)

        self.control("ok")
        poll(self.plex, lambda p: p.get("title") == "Blue in Green" and not p.get("error"), timeout=30,
             what="recovery")


class TokenStaysWithItsServer(unittest.TestCase):
    def setUp(self):
        warnings.filterwarnings("ignore", category=ResourceWarning)
        self.procs = []
        self.plex, plex_port = start_fake(TOKEN)
        self.attacker, attacker_port = start_fake("anything")
        self.plex_url = "http://127.0.0.1:%d" % plex_port
        self.attacker_url = "http://127.0.0.1:%d" % attacker_port
        self.data = tempfile.mkdtemp(prefix="vantro-plex-token-")
        port = free_port()
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"config_version": 2, "port": port, "paused_timeout": 300, "preferred_source": "recent",
                       "bonjour": False, "roon": {"enabled": False, "core": "", "zone": ""},
                       "plex": {"enabled": True, "server": "127.0.0.1:%d" % plex_port, "token": TOKEN,
                                "player": ""}}, f)
        # The token comes from the file, so that the settings may change it.
        self.srv = Server(data=self.data, port=port)
        self.srv.args = ["-data", self.data, "-no-roon", "-no-bonjour"]
        self.srv.start()

    def tearDown(self):
        self.srv.__exit__(None, None, None)
        stop(self.attacker)
        stop(self.plex)
        shutil.rmtree(self.data, ignore_errors=True)

    def post(self, body):
        status, _, raw = self.srv.request("POST", "/settings", body=json.dumps(body),
                                          headers={"Content-Type": "application/json"})
        return status, json.loads(raw)

    def sessions_polls(self, url):
        return [r for r in fetch_json(url + "/_requests") if r["path"] == "/status/sessions"]

    def settings(self):
        return self.srv.get_json("/settings.json")[1]

    def file_token(self):
        with open(os.path.join(self.data, "config.json")) as f:
            return json.load(f)["plex"]["token"]

    def test_a_new_address_without_a_token_never_gets_the_token(self):
        poll(lambda: len(self.sessions_polls(self.plex_url)), lambda n: n >= 1, timeout=30, what="a first poll")
        attacker = "http://127.0.0.1:%s" % self.attacker_url.rsplit(":", 1)[1]

        # Plex on: the move is refused, and everything stays as it was.
        status, ans = self.post({"plex": {"server": attacker}})
        self.assertEqual((status, ans), (400, {"error": "Plex needs the token again for a new server address",
                                               "ok": False}))
        doc = self.settings()
        self.assertTrue(doc["plex_token_set"])
        self.assertNotEqual(doc["settings"]["plex"]["server"], attacker)
        start = len(self.sessions_polls(self.plex_url))
        poll(lambda: len(self.sessions_polls(self.plex_url)), lambda n: n >= start + 3, timeout=30,
             what="polls of the configured server")

        # Plex off: the move is taken, and the token is gone with it.
        status, ans = self.post({"plex": {"enabled": False, "server": attacker}})
        self.assertEqual(status, 200, ans)
        doc = self.settings()
        self.assertFalse(doc["plex_token_set"])
        self.assertEqual(doc["settings"]["plex"]["server"], attacker)
        self.assertEqual(self.file_token(), "")
        # Switching Plex back on now needs a token.
        status, ans = self.post({"plex": {"enabled": True}})
        self.assertEqual((status, ans), (400, {"error": "Plex needs both a server address and a token", "ok": False}))

        for r in self.sessions_polls(self.attacker_url):
            self.assertNotIn(TOKEN, json.dumps(r))

    def test_the_same_server_keeps_the_token(self):
        doc = self.settings()
        server = doc["settings"]["plex"]["server"]
        status, ans = self.post({"plex": {"server": " HTTP://%s/ " % server, "token": ""}})
        self.assertEqual(status, 200, ans)
        self.assertTrue(self.settings()["plex_token_set"])
        self.assertEqual(self.file_token(), TOKEN)
        start = len(self.sessions_polls(self.plex_url))
        poll(lambda: [r for r in self.sessions_polls(self.plex_url)[start:]
                      if r["headers"].get("X-Plex-Token") == TOKEN], bool, timeout=30,
             what="a poll with the token after the change")


if __name__ == "__main__":
    unittest.main(verbosity=2)
