#!/usr/bin/python3
"""The routes of the real server over real sockets on 127.0.0.1."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from server import free_port  # noqa: E402

BIN = os.environ.get("VANTRO_BIN", "")
SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))

JSON_TYPE = "application/json; charset=utf-8"
FEED_KEYS = [
    "album", "album_artist", "artist", "artists", "artwork_url", "disc_number", "duration", "error", "genre", "id",
    "playing", "playlist", "position", "progress", "queue_count", "queue_index", "queue_remaining", "running",
    "source", "state", "stream_title", "text", "text_ascii", "title", "track_count", "track_number", "updated",
    "volume", "year", "zone",
]


class Server:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantro-routes-")
        self.data = self.tmp.name
        self.port = free_port()
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.data, "console.txt"), "wb")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTRO_")}
        self.proc = subprocess.Popen(
            [BIN, "-data", self.data, "-port", str(self.port), "-no-bonjour", "-no-roon"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server ended early: " + self.console())
            try:
                status, _, _ = self.request("GET", "/health")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("server did not answer /health: " + self.console())

    def console(self):
        with open(os.path.join(self.data, "console.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        self.tmp.cleanup()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            conn.close()

    def raw(self, request_bytes):
        """Sends bytes as they stand and reads until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(request_bytes)
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks)


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        # A history from an earlier run: 250 plays, even ones from Roon.
        items = [{"title": "T%d" % i, "artist": "A", "album": "B", "source": "roon" if i % 2 == 0 else "plex",
                  "zone": "Kitchen" if i % 2 == 0 else "Den", "played_at": "2024-05-01T18:04:09Z"}
                 for i in range(250)]
        with open(os.path.join(cls.srv.data, "history.json"), "w") as f:
            json.dump(items, f)
        try:
            cls.srv.start()
        except Exception:
            cls.srv.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def get(self, path, headers=None):
        return self.srv.request("GET", path, headers)

    def get_json(self, path, status=200):
        code, headers, body = self.get(path)
        self.assertEqual(code, status, path)
        self.assertEqual(headers["content-type"], JSON_TYPE, path)
        return json.loads(body)

    def assert_common(self, headers, body):
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertEqual(headers["server"], "Vantro")
        self.assertEqual(int(headers["content-length"]), len(body))

    def test_feed(self):
        for path in ("/now", "/", "/now.json", "/n%6Fw", "/now?source=ROON", "/now?ascii=1"):
            code, headers, body = self.get(path)
            self.assertEqual(code, 200, path)
            self.assertEqual(headers["content-type"], JSON_TYPE)
            self.assert_common(headers, body)
            self.assertNotIn(b"\n", body)
            doc = json.loads(body, object_pairs_hook=lambda pairs: pairs)
            self.assertEqual([k for k, _ in doc], FEED_KEYS, path)
        doc = self.get_json("/now")
        self.assertEqual(doc["source"], "none")
        self.assertEqual(doc["state"], "not_running")
        self.assertIsNone(doc["artwork_url"])
        _, _, body = self.get("/now")
        self.assertIn(b'"duration":0.0,', body)
        self.assertIn(b'"progress":0.0000,', body)
        self.assertRegex(body.decode(), r'"updated":\d+\.\d{3},')
        self.assertAlmostEqual(json.loads(body)["updated"], time.time(), delta=30)

        self.assertEqual(self.get_json("/now?source=ROON")["source"], "roon")
        music = self.get_json("/now?source=music")
        self.assertEqual((music["source"], music["state"], music["running"]), ("music", "not_running", False))
        self.assertEqual(music["error"], "Apple Music is only available in Vantro for Mac")
        zone = self.get_json("/now?zone=Living+Room&source=plex")
        self.assertEqual((zone["source"], zone["state"]), ("roon", "not_running"))
        self.assertEqual(zone["error"], "Roon is turned off in Vantro")

    def test_head_sends_the_length_but_no_body(self):
        _, _, full = self.get("/now")
        reply = self.srv.raw(b"HEAD /now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head, _, rest = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(rest, b"")
        lines = {l.split(b":", 1)[0].lower(): l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")[1:]}
        # Every feed of the same track has the same length: only the digits of "updated" change.
        self.assertEqual(int(lines[b"content-length"]), len(full))
        self.assertEqual(lines[b"content-type"], JSON_TYPE.encode())
        self.assertEqual(lines[b"access-control-allow-origin"], b"*")

    def test_refusals(self):
        cases = [
            ("PUT", "/now", 405, b'{"error":"method not allowed"}'),
            ("OPTIONS", "/now", 405, b'{"error":"method not allowed"}'),
            ("POST", "/now", 405, b'{"error":"method not allowed"}'),
            ("GET", "/NOW", 404, b'{"error":"not found"}'),
            ("GET", "/now/", 404, b'{"error":"not found"}'),
            ("GET", "/now?source=xyz", 404, b'{"error":"unknown source, use roon or plex"}'),
            ("GET", "/settings?source=xyz", 404, b'{"error":"unknown source, use roon or plex"}'),
            ("GET", "/artwork?id=", 404, b'{"error":"no artwork"}'),
            ("GET", "/artwork", 404, b'{"error":"no artwork"}'),
        ]
        for method, path, status, want in cases:
            code, headers, body = self.srv.request(method, path, body=b"" if method in ("PUT", "POST") else None)
            self.assertEqual((code, body), (status, want), method + " " + path)
            self.assertEqual(headers["content-type"], JSON_TYPE)
            self.assert_common(headers, body)

    def test_post_to_the_settings_path_is_not_refused(self):
        for path in ("/settings", "/settings/"):
            code, headers, _ = self.srv.request("POST", path, {"Content-Type": "application/json"}, b"{}")
            self.assertNotEqual(code, 405, path)
            self.assertEqual(headers["content-type"], JSON_TYPE)

    def test_text_and_pages(self):
        code, headers, body = self.get("/text")
        self.assertEqual((code, headers["content-type"], body), (200, "text/plain; charset=utf-8", b""))
        with open(os.path.join(SRC, "server", "web", "pages", "display.html"), "rb") as f:
            display = f.read()
        with open(os.path.join(SRC, "server", "web", "pages", "settings.html"), "rb") as f:
            settings = f.read()
        for path, want in (("/display", display), ("/display/", display), ("/display.html", display),
                           ("/settings", settings), ("/settings/", settings)):
            code, headers, body = self.get(path)
            self.assertEqual(code, 200, path)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertEqual(body, want, path)
        code, headers, body = self.get("/settings.json")
        self.assertEqual((code, headers["content-type"]), (200, JSON_TYPE))
        json.loads(body)

    def test_lists_with_no_source_on(self):
        code, _, body = self.get("/sources")
        self.assertEqual((code, body), (200, b"{}"))
        code, _, body = self.get("/zones")
        self.assertEqual(body, b'{"targets":[{"id":"","label":"Auto","source":"","zone":""}]}')
        health = self.get_json("/health")
        self.assertEqual(sorted(health), ["app", "mpd", "ok", "platform", "plex", "roon", "sources", "version"])
        self.assertEqual(health["app"], "Vantro Server")
        self.assertIs(health["ok"], True)
        self.assertEqual((health["plex"], health["mpd"]), ("Off", "Off"))
        self.assertEqual(health["sources"], [])
        self.assertEqual(health["version"], "1.2.4")
        self.assertIsInstance(health["roon"], str)
        self.assertIsInstance(health["platform"], str)

    def test_history_limits(self):
        cases = [("", 20), ("?limit=0", 20), ("?limit=abc", 20), ("?limit=-1", 20), ("?limit=5", 5),
                 ("?limit=500", 200), ("?limit=99999999999999999999", 200), ("?source=Roon", 0),
                 ("?source=roon&limit=200", 125), ("?zone=KITCHEN&limit=2", 2)]
        for query, want in cases:
            items = self.get_json("/history" + query)["items"]
            self.assertEqual(len(items), want, query)
        code, _, body = self.get("/history?limit=1")
        self.assertEqual(body, b'{"items":[{"title":"T0","artist":"A","album":"B","source":"roon",'
                               b'"zone":"Kitchen","played_at":"2024-05-01T18:04:09Z"}]}')

    def test_displays_register_from_both_headers(self):
        before = int(time.time())
        # Even a refused request registers its display.
        self.srv.request("PUT", "/now", {"X-Vantro-Display": " Desk ; 1.4.2 ; AA:BB:CC ; oled-128 "}, b"")
        self.get("/text", {"X-Vantro-Device": "Strip;0.9"})
        doc = self.get_json("/displays")
        self.assertEqual(doc["check"], "Firmware updates are not offered by Vantro Server yet")
        self.assertIsNone(doc["firmware"])
        self.assertIsNone(doc["firmware_oled"])
        byname = {d["name"]: d for d in doc["displays"]}
        self.assertEqual(set(byname), {"Desk", "Strip"})
        desk = byname["Desk"]
        self.assertEqual(desk["ip"], "127.0.0.1")
        self.assertEqual((desk["version"], desk["mac"], desk["board"]), ("1.4.2", "AA:BB:CC", "oled"))
        self.assertEqual((desk["status"], desk["update"]), ("online", False))
        self.assertGreaterEqual(desk["seen"], before)
        self.assertLessEqual(desk["seen"], int(time.time()) + 1)
        strip = byname["Strip"]
        self.assertEqual((strip["ip"], strip["board"], strip["mac"]), ("127.0.0.1", "waveshare", ""))
        _, _, body = self.get("/displays")
        self.assertIn(b'{"board":"oled","ip":"127.0.0.1","mac":"AA:BB:CC","name":"Desk","seen":', body)

    def test_control(self):
        cases = [("/control?action=play", b'{"error":"Nothing to control","ok":false}'),
                 ("/control?action=play&zone=Kitchen", b'{"error":"Roon is turned off in Vantro","ok":false}'),
                 ("/control?action=next&source=spotify",
                  b'{"error":"Spotify is only available in Vantro for Mac","ok":false}')]
        for path, want in cases:
            code, _, body = self.get(path)
            self.assertEqual((code, body), (400, want), path)


if __name__ == "__main__":
    if not BIN:
        print("VANTRO_BIN is not set", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
