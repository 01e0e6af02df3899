#!/usr/bin/python3
"""Pushed feeds and cheap polling end to end: the real server's "/events"
stream, long polls of "/now" and the validators of the answers, with a fake
Roon Core on loopback making the feed change."""

import http.client
import json
import os
import re
import socket
import sys
import threading
import time
import unittest

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server, free_port, poll  # noqa: E402
from test_roon import np, zone  # noqa: E402

SANITIZED = bool(os.environ.get("VANTRO_SANITIZED"))
UPDATED = re.compile(rb'"updated":[0-9.]+')


def timeless(feed):
    """A feed's bytes without its build time, which differs between any two builds."""
    return UPDATED.sub(b'"updated":_', feed)


FLOOD = 600  # fake displays, well over the 256 the list holds


def register(port, source, idents):
    """Polls /now once for each display header in idents, from the address source."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        for ident in idents:
            c.request("GET", "/now", headers={"X-Vantro-Display": ident})
            r = c.getresponse()
            r.read()
            assert r.status == 200, r.status
    finally:
        c.close()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def server_sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def server_side_unread(server_port, client_port):
    """Bytes the server has not yet read from one loopback connection (its
    side's receive queue), or None while the server has not accepted it."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = fields[1], fields[2]
            if int(local.rsplit(":", 1)[1], 16) == server_port and int(remote.rsplit(":", 1)[1], 16) == client_port:
                return int(fields[4].split(":")[1], 16)
    return None


def read_answer(sock):
    """One HTTP answer with a Content-Length: status, headers (lower-case names), body."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the head")
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    first, *rest = head.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in rest)}
    while len(body) < int(headers["content-length"]):
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed in the body")
        body += chunk
    return int(first.split()[1]), headers, body


class Stream:
    """One "/events" connection read by hand: the head, then events and comments."""

    def __init__(self, port, query="", headers=None, rcvbuf=None, source=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        lines = [f"GET /events{query} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        self.status = None
        self.headers = {}

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed before the head")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        first, *rest = head.decode().split("\r\n")
        self.status = int(first.split()[1])
        self.headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in rest)}
        return self

    def body(self):
        """The rest of a refusal, up to its length."""
        n = int(self.headers["content-length"])
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        return self.buf[:n]

    def next(self, timeout=10):
        """The next block: ("data", bytes) or ("comment", text)."""
        deadline = time.monotonic() + timeout
        while b"\n\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("stream closed")
            self.buf += chunk
        block, self.buf = self.buf.split(b"\n\n", 1)
        if block.startswith(b"data: "):
            self.assert_one_line(block)
            return ("data", block[6:])
        return ("comment", block.decode())

    @staticmethod
    def assert_one_line(block):
        if b"\n" in block or b"\r" in block:
            raise AssertionError(f"an event of more than one line: {block[:80]!r}")

    def next_data(self, timeout=10):
        """The next event's feed, skipping heartbeats."""
        deadline = time.monotonic() + timeout
        while True:
            kind, value = self.next(max(0.01, deadline - time.monotonic()))
            if kind == "data":
                return value

    def close(self):
        self.sock.close()


class EventsBase(unittest.TestCase):
    def core(self, **kw):
        c = FakeCore(**kw).start()
        self.addCleanup(c.stop)
        return c

    def server(self, core=None, env=None):
        args = ["-roon-core", core.address] if core else []
        srv = Server(args=args, roon=bool(core), env=dict({"VANTRO_PLATFORM": "NAS"}, **(env or {})))
        srv.start()
        self.addCleanup(srv.__exit__)
        return srv

    def stream(self, srv, query="", headers=None, **kw):
        s = Stream(srv.port, query, headers, **kw)
        self.addCleanup(s.close)
        return s.read_head()

    def roon_server(self, env=None):
        core = self.core(zones=[zone("z1", "Kitchen", "playing", np("First Song")),
                                zone("z2", "Bathroom", "paused", np("Other", key="k2"))])
        srv = self.server(core, env)
        poll(lambda: srv.get_json("/now")[1]["title"], lambda t: t == "First Song", what="first track")
        # A cover's arrival changes the feed too: the tests start from feeds
        # whose covers are in, so that only their own changes follow.
        for query in ("", "?zone=bathroom&ascii=1"):
            poll(lambda: srv.get_json("/now" + query)[1]["artwork_url"], bool, timeout=60,
                 what="cover of " + (query or "/now"))
        return core, srv


class EventStreamTest(EventsBase):
    def test_events_follow_now_in_order(self):
        core, srv = self.roon_server()
        display = {"X-Vantro-Display": "Hall;1.0;aa:bb:cc:dd:ee:01;oled"}
        main = self.stream(srv, headers=display)
        self.assertEqual(main.status, 200)
        self.assertEqual(main.headers["content-type"], "text/event-stream")
        self.assertEqual(main.headers["cache-control"], "no-store")
        self.assertEqual(main.headers["access-control-allow-origin"], "*")
        self.assertNotIn("content-length", main.headers)
        zoned = self.stream(srv, "?zone=bathroom&ascii=1")
        self.assertEqual(zoned.status, 200)

        # The first event is what "/now" answers for the same query, byte for byte but for its build time.
        self.assertEqual(timeless(main.next_data()), timeless(srv.get("/now")[2]))
        self.assertEqual(timeless(zoned.next_data()), timeless(srv.get("/now?zone=bathroom&ascii=1")[2]))

        # Each change of the playing zone comes as an event, in order; the new
        # track's cover arriving a moment later changes artwork_url, one more.
        seen = []
        for i in range(5):
            title = f"Song {i} \u00e9"
            core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np(title, key=f"c{i}"))]})
            while not seen or seen[-1] != title:
                seen.append(json.loads(main.next_data())["title"])
        titles = [t for i, t in enumerate(seen) if i == 0 or seen[i - 1] != t]
        self.assertEqual(titles[-5:], [f"Song {i} \u00e9" for i in range(5)])
        core.changed({"zones_seek_changed": [{"zone_id": "z1", "seek_position": 42}]})
        feed = poll(lambda: json.loads(main.next_data()), lambda f: f["position"] == 42.0, what="seek event")
        self.assertEqual(feed["title"], "Song 4 \u00e9")

        # Once the cover is in, the last event is what "/now" says, and refreshes
        # (every 1.5 s) that leave the feed as it was send nothing.
        poll(lambda: srv.get_json("/now")[1]["artwork_url"], bool, what="cover of the last song")
        last = feed
        while timeless(json.dumps(last, separators=(",", ":"), sort_keys=True).encode()) != \
                timeless(json.dumps(srv.get_json("/now")[1], separators=(",", ":"), sort_keys=True).encode()):
            last = json.loads(main.next_data())
        with self.assertRaises(TimeoutError):
            main.next_data(timeout=3.5)

        # A change of the other zone reaches only the stream that follows it, folded as it asked.
        core.changed({"zones_changed": [zone("z2", "Bathroom", "paused", np("Caf\u00e9", key="k2"))]})
        feed = poll(lambda: zoned.next_data(), lambda f: json.loads(f)["title"] == "Cafe", what="zoned event")
        self.assertEqual(json.loads(feed)["zone"], "Bathroom")
        with self.assertRaises(TimeoutError):
            main.next_data(timeout=2)

        # The display is listed, and online.
        shown = {d["name"]: d for d in srv.get_json("/displays")[1]["displays"]}
        self.assertEqual(shown["Hall"]["status"], "online")
        self.assertEqual(shown["Hall"]["mac"], "aa:bb:cc:dd:ee:01")

    def test_heartbeat_and_display_kept_seen(self):
        srv = self.server(env={"VANTRO_EVENTS_HEARTBEAT_MS": "300"})
        s = self.stream(srv, headers={"X-Vantro-Display": "Den;2.0;aa:bb:cc:dd:ee:02;waveshare"})
        first = s.next_data()
        self.assertEqual(json.loads(first)["source"], "none")
        seen0 = srv.get_json("/displays")[1]["displays"][0]["seen"]
        # Nothing changes, so only heartbeats come, each the comment ": ping".
        started = time.monotonic()
        beats = 0
        while beats < 8 or time.monotonic() - started < 2.2:
            self.assertEqual(s.next(timeout=10), ("comment", ": ping"))
            beats += 1
        # The heartbeats keep the display's last-seen time moving without any poll.
        seen = poll(lambda: srv.get_json("/displays")[1]["displays"][0]["seen"], lambda v: v > seen0,
                    what="seen moving")
        self.assertGreater(seen, seen0)

    def test_open_stream_outlasts_a_flood_of_fake_displays(self):
        # Far more made-up displays than the list holds, from one address: the
        # stream's own or another. The heartbeat is pushed out of the way so
        # that only the open stream keeps its display.
        for flood_from in ("127.0.4.2", "127.0.4.1"):
            with self.subTest(flood_from=flood_from):
                srv = self.server(env={"VANTRO_EVENTS_HEARTBEAT_MS": "600000"})
                s = self.stream(srv, headers={"X-Vantro-Display": "Hall;1.0;aa:bb:cc:dd:ee:03;oled"},
                                source="127.0.4.1")
                s.next_data()
                register(srv.port, "127.0.4.3", ["Desk;1.0;aa:bb:cc:dd:ee:04;oled"])
                register(srv.port, flood_from, (f"Fake;1.0;FAKE-{i};oled" for i in range(FLOOD)))

                shown = {d["mac"]: d for d in srv.get_json("/displays")[1]["displays"]}
                self.assertLessEqual(len(shown), 256)
                self.assertIn(f"FAKE-{FLOOD - 1}", shown)
                self.assertIn("aa:bb:cc:dd:ee:03", shown, "the display on the open stream was pushed out")
                self.assertEqual(shown["aa:bb:cc:dd:ee:03"]["status"], "online")
                self.assertEqual(shown["aa:bb:cc:dd:ee:03"]["ip"], "127.0.4.1")
                self.assertIn("aa:bb:cc:dd:ee:04", shown, "a poller of another address was pushed out")

    def test_cap_on_streams(self):
        srv = self.server()
        opened = []
        # One address may hold only a share of the places: sixteen fill them.
        for i in range(256):
            s = Stream(srv.port, source="127.0.3.%d" % (1 + i // 16))
            self.addCleanup(s.close)
            opened.append(s)
        for s in opened:
            self.assertEqual(s.read_head().status, 200)
            s.next_data()
        extra = self.stream(srv)
        self.assertEqual(extra.status, 503)
        self.assertEqual(json.loads(extra.body()), {"error": "too many event streams"})
        self.assertEqual(extra.headers["cache-control"], "no-store")
        # Other routes still answer, and a closed stream frees its place.
        self.assertEqual(srv.get("/now")[0], 200)
        opened.pop().close()
        again = poll(lambda: Stream(srv.port).read_head(), lambda s: s.status == 200 or s.close(),
                     what="a place after a close")
        self.addCleanup(again.close)
        self.assertEqual(json.loads(again.next_data())["source"], "none")

    def test_refusals(self):
        srv = self.server()
        s = self.stream(srv, "?source=cassette")
        self.assertEqual((s.status, json.loads(s.body())), (404, {"error": "unknown source, use roon or plex"}))
        self.assertEqual(srv.request("POST", "/events")[0], 405)
        status, headers, body = srv.request("HEAD", "/events")
        self.assertEqual((status, headers["content-type"], body), (200, "text/event-stream", b""))

    def test_slow_reader_is_dropped(self):
        core, srv = self.roon_server()
        big = "x" * 60000
        core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np(big + "start"))]})
        poll(lambda: srv.get_json("/now")[1]["title"], lambda t: t.endswith("start"), what="a big feed")
        reader = self.stream(srv)
        reader.next_data()
        # Never reads past its head, and takes little at a time.
        stuck = self.stream(srv, rcvbuf=4096)
        time.sleep(0.2)
        before = rss_kb(srv.pid)
        sockets = poll(lambda: server_sockets(srv.pid), bool, what="socket count")

        for i in range(120):
            core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np(f"{big}{i:03}"))]})
            if i % 10 == 9:  # a reader that keeps up sees the changes meanwhile
                poll(lambda: json.loads(reader.next_data())["title"], lambda t: t.endswith(f"{i:03}"),
                     what=f"change {i} on the reading stream")
        grown = rss_kb(srv.pid) - before

        # The stuck stream is closed once a write has waited out its deadline
        # (the server holds one socket less), and what it still gets is far less
        # than what was sent.
        poll(lambda: server_sockets(srv.pid), lambda n: n < sockets, timeout=60, interval=0.2,
             what="the stuck stream closed")
        got = len(stuck.buf)
        stuck.sock.settimeout(30)
        while True:
            chunk = stuck.sock.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        self.assertLess(got, 120 * 3 * len(big) // 4)
        if not SANITIZED:
            self.assertLess(grown, 32 * 1024, "memory grew with the stuck stream")
        # The reading stream goes on.
        core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np("After"))]})
        self.assertEqual(json.loads(reader.next_data())["title"], "After")


class PortChangeTest(EventsBase):
    def test_streams_and_polls_end_with_the_old_server(self):
        import shutil
        import tempfile
        from test_settings import write_config
        data = tempfile.mkdtemp(prefix="vantro-events-e2e-")
        self.addCleanup(shutil.rmtree, data, True)
        port = free_port()
        write_config(data, port, roon={"enabled": False, "core": "", "zone": ""})
        srv = Server(data=data, port=port)
        srv.args = ["-data", data, "-no-roon", "-no-bonjour"]  # the port from config.json, so it may move
        srv.start()
        self.addCleanup(srv.__exit__)
        s = self.stream(srv)
        s.next_data()
        tag = srv.get("/now")[1]["etag"]
        poll_sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(poll_sock.close)
        poll_sock.sendall(f"GET /now?wait=60 HTTP/1.1\r\nHost: x\r\nIf-None-Match: {tag}\r\n\r\n".encode())

        new = free_port()
        status, _, _ = srv.request("POST", "/settings", body=json.dumps({"port": new}),
                                   headers={"Content-Type": "application/json", "Host": f"127.0.0.1:{port}",
                                            "Origin": f"http://127.0.0.1:{port}"})
        self.assertEqual(status, 200)
        # The old server closes its waiting connections with its idle ones, not never.
        with self.assertRaises(EOFError):
            while True:
                s.next(timeout=30)
        self.assertEqual(poll_sock.recv(65536), b"")
        srv.port = new
        self.assertEqual(self.stream(srv).status, 200)


class ValidatorTest(EventsBase):
    def test_each_route_answers_not_modified(self):
        core, srv = self.roon_server()
        poll(lambda: srv.get("/artwork")[0], lambda s: s == 200, what="cover")
        for path in ["/now", "/now?ascii=1", "/text", "/sources", "/zones", "/artwork"]:
            with self.subTest(path=path):
                status, headers, body = srv.get(path)
                self.assertEqual(status, 200)
                tag = headers["etag"]
                self.assertRegex(tag, r'^(W/)?"[0-9a-f]{16}"$')
                for inm in [tag, f'"nope", {tag}', "*", tag.removeprefix("W/")]:
                    status, h304, body304 = srv.get(path, headers={"If-None-Match": inm})
                    self.assertEqual((status, body304), (304, b""), inm)
                    self.assertEqual(h304["etag"], tag)
                    self.assertEqual(h304["cache-control"], headers["cache-control"])
                    self.assertNotIn("content-length", h304)
                status, _, again = srv.get(path, headers={"If-None-Match": '"0000000000000000"'})
                self.assertEqual(status, 200)
        # The feed's tag follows what it says, not when it was built.
        t1 = srv.get("/now")[1]["etag"]
        core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np("Next"))]})
        t2 = poll(lambda: srv.get("/now"), lambda r: json.loads(r[2])["title"] == "Next", what="next")[1]["etag"]
        self.assertNotEqual(t1, t2)
        self.assertEqual(srv.get("/now", headers={"If-None-Match": t1})[0], 200)

    def test_keep_alive_after_not_modified(self):
        import http.client
        srv = self.server()
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        self.addCleanup(c.close)
        c.request("GET", "/now")
        r = c.getresponse()
        r.read()
        tag = r.getheader("ETag")
        for _ in range(3):
            c.request("GET", "/now", headers={"If-None-Match": tag})
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (304, b""))
        c.request("GET", "/text")
        r = c.getresponse()
        self.assertEqual(r.status, 200)


class LongPollTest(EventsBase):
    def timed_get(self, srv, path, headers, timeout=90):
        t = time.monotonic()
        status, h, body = srv.get(path, headers=headers, timeout=timeout)
        return status, h, body, time.monotonic() - t

    def test_answers_at_once_when_the_copy_differs(self):
        srv = self.server()
        status, h, body, took = self.timed_get(srv, "/now?wait=60", {"If-None-Match": '"0000000000000000"'})
        self.assertEqual(status, 200)
        self.assertLess(took, 30)
        self.assertEqual(json.loads(body)["source"], "none")
        # Without a copy named there is nothing to wait for either.
        status, _, _, took = self.timed_get(srv, "/now?wait=60", {})
        self.assertEqual(status, 200)
        self.assertLess(took, 30)

    def test_not_modified_after_the_wait(self):
        srv = self.server()
        tag = srv.get("/now")[1]["etag"]
        status, h, body, took = self.timed_get(srv, "/now?wait=2", {"If-None-Match": tag})
        self.assertEqual((status, body, h["etag"]), (304, b"", tag))
        self.assertGreaterEqual(took, 1.9)

    def test_answers_early_on_a_change(self):
        core, srv = self.roon_server()
        status, headers, _ = srv.get("/now")
        tag = headers["etag"]

        poller = socket.create_connection(("127.0.0.1", srv.port))
        self.addCleanup(poller.close)
        # The same Host as the tag was taken with: the cover address is made from it.
        poller.sendall(f"GET /now?wait=60 HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\nIf-None-Match: {tag}\r\n\r\n".encode())
        # The change is made once the server has read the poll, which then
        # names the current feed and waits.
        client_port = poller.getsockname()[1]
        poll(lambda: server_side_unread(srv.port, client_port), lambda n: n == 0, timeout=60, what="the poll read")
        started = time.monotonic()
        core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np("Skipped To"))]})
        poller.settimeout(90)
        status, h, body = read_answer(poller)
        took = time.monotonic() - started
        self.assertEqual(status, 200)
        self.assertLess(took, 30)
        self.assertEqual(json.loads(body)["title"], "Skipped To")
        self.assertNotEqual(h["etag"], tag)
        self.assertEqual(timeless(body), timeless(srv.get("/now")[2]))
        # Its tag names the feed it carries: asking again with it waits.
        self.assertEqual(srv.get("/now?wait=1", headers={"If-None-Match": h["etag"]})[0], 304)

    def test_client_gone_frees_the_wait(self):
        srv = self.server()
        tag = srv.get("/now")[1]["etag"]
        socks = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(f"GET /now?wait=60 HTTP/1.1\r\nHost: x\r\nIf-None-Match: {tag}\r\n\r\n".encode())
            socks.append(s)
        for s in socks:
            s.close()
        # The server goes on answering at once; gone clients never get in its way.
        self.assertEqual(srv.get("/now", timeout=5)[0], 200)

    def test_requests_in_pieces_are_answered(self):
        # A request whose bytes arrive in several pieces can leave the socket
        # reported readable with nothing to read; such a wait once never ended
        # (and held a server thread). It showed in about one poll of a hundred.
        srv = self.server()
        tag = srv.get("/now")[1]["etag"]
        req = f"GET /now?wait=1 HTTP/1.1\r\nHost: x\r\nIf-None-Match: {tag}\r\n\r\n".encode()
        unanswered = 0
        for _ in range(4):
            socks = []
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", srv.port))
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for at in range(0, len(req), 7):
                    s.sendall(req[at:at + 7])
                socks.append(s)
            for s in socks:
                s.settimeout(30)
                try:
                    self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 304 "))
                except socket.timeout:
                    unanswered += 1
                s.close()
        self.assertEqual(unanswered, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
