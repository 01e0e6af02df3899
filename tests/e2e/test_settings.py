#!/usr/bin/python3
"""The settings API of the real binary over loopback.

The port comes from config.json rather than -port, so that it stays
changeable; Roon and the LAN announcement are off (-no-roon -no-bonjour).
"""
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from server import Server, free_port  # noqa: E402

TOKEN = "e2e-TOKEN-7f3a9"


def write_config(data, port, **extra):
    cfg = {
        "config_version": 2, "port": port, "paused_timeout": 300, "preferred_source": "recent", "bonjour": True,
        "roon": {"enabled": True, "core": "", "zone": ""},
        "plex": {"enabled": False, "server": "", "token": TOKEN, "player": ""},
    }
    cfg.update(extra)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)


def read_config(data):
    with open(os.path.join(data, "config.json")) as f:
        return json.load(f)


class SettingsAPI(unittest.TestCase):
    def setUp(self):
        # The shared launcher leaves its output files to the garbage collector.
        warnings.filterwarnings("ignore", category=ResourceWarning)
        self.data = tempfile.mkdtemp(prefix="vantro-settings-e2e-")
        self.port = free_port()
        write_config(self.data, self.port)
        self.srv = Server(data=self.data, port=self.port)
        # Without -port, so that the port is not locked for this run.
        self.srv.args = ["-data", self.data, "-no-roon", "-no-bonjour"]
        self.srv.start()

    def tearDown(self):
        self.srv.__exit__(None, None, None)
        shutil.rmtree(self.data, ignore_errors=True)

    def post(self, body, port=None, host=None, origin=None, content_type="application/json"):
        port = port or self.srv.port
        headers = {"Content-Type": content_type, "Host": host or f"127.0.0.1:{port}"}
        if origin is not None:
            headers["Origin"] = origin
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        status, hdrs, raw = self.srv.request("POST", "/settings", body=data, headers=headers, port=port)
        return status, hdrs, json.loads(raw)

    def answers(self, port):
        try:
            status, _, _ = self.srv.get("/health", port=port, timeout=0.5)
            return status == 200
        except OSError:
            return False

    def test_document_and_refusals_keep_the_token_inside(self):
        status, hdrs, doc = self.srv.request("GET", "/settings.json")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8")
        self.assertNotIn(TOKEN.encode(), doc)
        doc = json.loads(doc)
        self.assertTrue(doc["plex_token_set"])
        self.assertEqual(doc["settings"]["plex"]["token"], "")
        self.assertEqual(doc["locked"], ["bonjour", "roon.enabled"])
        self.assertEqual(doc["version"], "1.2.4")
        self.assertEqual(list(doc["settings"]), ["config_version", "port", "paused_timeout", "preferred_source",
                                                 "bonjour", "roon", "plex", "mpd"])
        self.assertEqual(doc["file"], os.path.join(self.data, "config.json"))

        # A cross-site page, a rebound DNS name, a page under a no-referrer
        # policy: refused, nothing changes.
        before = read_config(self.data)
        for kw in ({"origin": "http://evil.example"},
                   {"origin": "http://evil.example:%d" % self.port, "host": "evil.example:%d" % self.port},
                   {"origin": "null", "host": "evil.example"},
                   {"origin": "null"}):
            status, hdrs, ans = self.post({"paused_timeout": 60}, **kw)
            self.assertEqual(status, 403, kw)
            self.assertEqual(ans["ok"], False)
            self.assertTrue(ans["error"].startswith(
                "settings can only be changed from this server's own settings page"), ans)
            self.assertEqual(hdrs["access-control-allow-origin"], "*")
        status, _, ans = self.post('{"paused_timeout": 60}', content_type="text/plain")
        self.assertEqual(status, 415)
        status, _, ans = self.post({"port": "8766", "plex": {"token": TOKEN + "x"}})
        self.assertEqual(status, 400)
        self.assertTrue(ans["error"].startswith("bad settings: "), ans)
        self.assertEqual(read_config(self.data), before)

        # A change with an empty token keeps it; answers, log and page never show it.
        status, _, ans = self.post({"paused_timeout": 900, "plex": {"token": ""}},
                                   origin=f"http://127.0.0.1:{self.port}")
        self.assertEqual((status, ans), (200, {"ok": True, "port": self.port}))
        cfg = read_config(self.data)
        self.assertEqual(cfg["paused_timeout"], 900)
        self.assertEqual(cfg["plex"]["token"], TOKEN)
        self.assertEqual(cfg["bonjour"], True, "a locked value never reaches the file")
        self.assertEqual(cfg["roon"]["enabled"], True)
        _, _, page = self.srv.get("/settings")
        self.assertNotIn(TOKEN.encode(), page)
        self.assertIn("Settings saved", self.srv.log())
        self.assertNotIn(TOKEN, self.srv.log() + self.srv.stdout() + self.srv.stderr())

        # A script on the LAN posts without Origin, under whatever name the
        # router gives the machine.
        status, _, ans = self.post({"paused_timeout": 120}, host=f"vantro-box:{self.port}")
        self.assertEqual((status, ans), (200, {"ok": True, "port": self.port}))
        self.assertEqual(read_config(self.data)["paused_timeout"], 120)

    def test_taken_port_changes_nothing(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        try:
            before = read_config(self.data)
            status, _, ans = self.post({"port": taken, "paused_timeout": 60})
            self.assertEqual(status, 400)
            self.assertFalse(ans["ok"])
            self.assertRegex(ans["error"], r"^port %d could not be opened \(.+\)$" % taken)
            self.assertEqual(read_config(self.data), before)
            _, doc = self.srv.get_json("/settings.json")
            self.assertEqual(doc["settings"]["port"], self.port)
            self.assertEqual(doc["settings"]["paused_timeout"], 300)
            self.assertTrue(self.answers(self.port))
            self.assertNotIn("Now on port", self.srv.log())
        finally:
            holder.close()

    def test_port_change_moves_the_server(self):
        new = free_port()
        status, _, ans = self.post({"port": new}, origin=f"http://127.0.0.1:{self.port}")
        self.assertEqual((status, ans), (200, {"ok": True, "port": new}))
        self.assertTrue(self.answers(new), "the new port answers at once")
        _, doc = self.srv.get_json("/settings.json", port=new)
        self.assertEqual(doc["settings"]["port"], new)
        self.assertEqual(read_config(self.data)["port"], new)
        self.assertRegex(self.srv.log(), r"\d\d:\d\d:\d\d Now on port %d\n" % new)

        moved = time.monotonic()
        while self.answers(self.port) and time.monotonic() - moved < 6:
            time.sleep(0.1)
        gone = time.monotonic() - moved
        self.assertFalse(self.answers(self.port), "the old port still answers")
        self.assertLess(gone, 4.5)

        # The settings now travel through the new port.
        status, _, ans = self.post({"paused_timeout": 60}, port=new)
        self.assertEqual((status, ans), (200, {"ok": True, "port": new}))

    def test_locked_port_stays(self):
        self.srv.__exit__(None, None, None)
        self.port = free_port()
        write_config(self.data, 8765)
        self.srv = Server(data=self.data, port=self.port).start()  # with -port: locked
        status, _, ans = self.post({"port": free_port(), "preferred_source": " PLEX "})
        self.assertEqual((status, ans), (200, {"ok": True, "port": self.port}))
        cfg = read_config(self.data)
        self.assertEqual(cfg["port"], 8765, "the forced port never reaches the file")
        self.assertEqual(cfg["preferred_source"], "plex")
        _, doc = self.srv.get_json("/settings.json")
        self.assertIn("port", doc["locked"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
