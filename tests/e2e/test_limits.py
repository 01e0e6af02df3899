#!/usr/bin/python3
"""The push features under hostile load, against the real server on loopback.

Clients come from several loopback addresses (127.0.0.0/8 is all this
machine's), so that one address can flood while another tries its luck:
- a zone name longer than any real one is refused with 400;
- one address holding as many long polls, or event streams, as it may gets
  503 with a JSON error and Retry-After for more, while another address
  still gets through;
- 1,000 long polls of distinct queries parked at once are all woken by one
  feed change with the new feed;
- under a limit of 256 descriptors a flood of long polls leaves /health
  answering and the Plex poll working;
- an event stream whose client never reads is closed by the server;
- every answer says nosniff, and If-None-Match sent as several fields is
  read as one list.
"""
import json
import os
import random
import resource
import select
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

SRC = os.environ.get("VANTRO_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
import server as server_support  # noqa: E402
from server import Server, poll  # noqa: E402

FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-limits"
# What one address may hold; the server's descriptor limit here is far above
# what would lower them.
WAITERS_PER_ADDRESS = 64
STREAMS_PER_ADDRESS = 16


def quiet_port():
    """A free port below the ephemeral range: the thousands of client sockets
    of these tests take ephemeral ports, and one of them holding the port a
    server is then started on would keep that server from listening."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::", port))
            return port
        except OSError:
            continue
    raise AssertionError("no free port below %d" % low)


def raise_own_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def connect(port, source, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def send_get(s, path, host="x", headers=()):
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host] + ["%s: %s" % h for h in headers]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())


def park(port, source, path="/now?wait=60", host="x"):
    s = connect(port, source)
    send_get(s, path, host, [("If-None-Match", "*")])
    return s


def read_answer(s, timeout=30):
    """(status, headers, body) of one answer with a length, or of one that
    ends with the connection."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    length = int(headers.get("content-length", "-1"))
    while 0 <= length and len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), headers, body


def answered(socks, timeout):
    """The sockets of socks that have something to read (or were closed) within timeout."""
    p = select.poll()  # select() stops at descriptor 1,023
    by_fd = {}
    for s in socks:
        p.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    return [by_fd[fd] for fd, _ in p.poll(timeout * 1000)]


def server_end(server_port, client_port):
    """The server end of the connection from client_port while it is a socket
    of a process, as the bytes waiting in its send queue; None once the
    process has closed it (then it is gone, or the kernel's own while it
    finishes)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):  # the server listens on both
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                local, remote, queues, inode = cols[1], cols[2], cols[4], cols[9]
                if int(local.rsplit(":", 1)[1], 16) == server_port and int(remote.rsplit(":", 1)[1], 16) == client_port:
                    return int(queues.split(":")[0], 16) if inode != "0" else None
    return None


def held_by_server(server_port, client_port):
    return server_end(server_port, client_port) is not None


class FakePlex:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "PORT", line
        self.port = line[1]

    def control(self, **kw):
        url = "http://127.0.0.1:%s/_control?%s" % (self.port, urllib.parse.urlencode(kw))
        with urllib.request.urlopen(url, timeout=5) as r:
            r.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        hard = raise_own_limit(4096)
        assert hard >= 4096, "the test needs 4,096 descriptors (ulimit -Hn is %d)" % hard
        cls.plex = FakePlex()
        # A playing track's position moves with every poll, and each move is
        # a change that answers every long poll: paused, the feed changes only
        # when a test changes it.
        cls.plex.control(state="paused")
        cls.srv = Server(args=["-plex-server", "127.0.0.1:" + cls.plex.port, "-plex-token", TOKEN],
                         env={"VANTRO_PLEX": "1"}, port=quiet_port())
        try:
            cls.srv.start()
        except Exception:
            # No tearDownClass follows a failed setUpClass.
            cls.srv.__exit__(None, None, None)
            cls.plex.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        cls.plex.stop()

    def change_title(self, title):
        self.plex.control(title=title)
        # The cover's arrival changes the feed as well: wait for it too, so
        # that only the test's own change follows.
        poll(lambda: self.srv.get_json("/now")[1], lambda f: f.get("title") == title and f.get("artwork_url"),
             timeout=30, what=title + " with its cover in /now")

    def assert_refused(self, s, error):
        status, headers, body = read_answer(s)
        self.assertEqual(status, 503)
        self.assertEqual(json.loads(body), {"error": error})
        self.assertTrue(headers.get("retry-after", "").isdigit(), headers)
        s.settimeout(10)
        self.assertEqual(s.recv(1), b"", "a refused connection is closed")

    def test_zone_names_longer_than_any_real_one(self):
        zone = "z" * 60000
        for path in ("/now?zone=", "/now?wait=60&zone=", "/events?zone=", "/text?zone="):
            with self.subTest(path=path):
                s = connect(self.srv.port, "127.0.0.1")
                send_get(s, path + zone, headers=[("If-None-Match", "*")])
                status, _, body = read_answer(s)
                s.close()
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(body), {"error": "zone name too long"})
        s = connect(self.srv.port, "127.0.0.1")
        send_get(s, "/now?zone=" + "z" * 256)
        self.assertEqual(read_answer(s)[0], 200)
        s.close()

    def test_one_address_cannot_take_every_waiter(self):
        port = self.srv.port
        flood = [park(port, "127.0.0.2") for _ in range(WAITERS_PER_ADDRESS + 8)]
        other = None
        try:
            refused = []
            deadline = time.monotonic() + 30
            while len(refused) < 8 and time.monotonic() < deadline:
                refused += [s for s in answered([s for s in flood if s not in refused], 1) if s not in refused]
            self.assertEqual(len(refused), 8, "long polls past the address's share were not refused")
            for s in refused:
                self.assert_refused(s, "too many waiting requests")
            other = park(port, "127.0.0.3")
            self.assertEqual(self.srv.get("/health")[0], 200)
            self.change_title("Waiters %f" % time.monotonic())
            status, _, body = read_answer(other)
            self.assertEqual(status, 200)
            self.assertIn(b"Waiters", body)
        finally:
            for s in flood + [other]:
                if s:
                    s.close()

    def test_one_address_cannot_take_every_stream(self):
        port = self.srv.port
        mine = []
        try:
            for _ in range(STREAMS_PER_ADDRESS):
                s = connect(port, "127.0.0.4")
                send_get(s, "/events")
                mine.append(s)
                self.assertEqual(read_answer(s)[0], 200)
            extra = connect(port, "127.0.0.4")
            send_get(extra, "/events")
            self.assert_refused(extra, "too many event streams")
            extra.close()
            other = connect(port, "127.0.0.5")
            mine.append(other)
            send_get(other, "/events")
            status, headers, body = read_answer(other)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/event-stream")
        finally:
            for s in mine:
                s.close()

    def test_a_thousand_waiters_of_distinct_queries(self):
        port = self.srv.port
        self.change_title("Before the thousand")
        socks = []
        try:
            # 20 addresses of 50 waiters, each of its own query (the Host
            # shapes the feed's cover address), with long names.
            for i in range(1000):
                host = "h%04d-%s" % (i, "x" * 200)
                socks.append(park(port, "127.0.1.%d" % (1 + i % 20), "/now?wait=60&source=plex", host))
            self.assertEqual(self.srv.get("/health")[0], 200)
            self.assertEqual(self.srv.get("/now")[0], 200)
            early = answered(socks, 0)
            if early:
                self.fail("%d long polls were answered before the feed changed, the first with %r; /now has %r"
                          % (len(early), read_answer(early[0])[2], self.srv.get("/now")[2]))
            self.change_title("After the thousand")
            for i, s in enumerate(socks):
                status, _, body = read_answer(s, timeout=60)
                self.assertEqual(status, 200, "waiter %d" % i)
                feed = json.loads(body)
                self.assertEqual(feed["title"], "After the thousand", "waiter %d" % i)
        finally:
            for s in socks:
                s.close()

    def test_unread_stream_is_closed(self):
        with Server(env={"VANTRO_EVENTS_HEARTBEAT_MS": "1"}, port=quiet_port()) as srv:
            # A small receive window: what the server sends then waits on its side.
            s = connect(srv.port, "127.0.0.6", rcvbuf=4096)
            client_port = s.getsockname()[1]
            try:
                send_get(s, "/events")
                self.assertEqual(read_answer(s)[0], 200)
                self.assertTrue(held_by_server(srv.port, client_port))
                # The client reads no more; the pings pile up until the server
                # gives up, and what they hold of the kernel's memory meanwhile
                # is the stream's small send buffer, not the megabytes a
                # loopback socket grows to by itself.
                queued = [0]

                def end():
                    q = server_end(srv.port, client_port)
                    if q is not None:
                        queued[0] = max(queued[0], q)
                    return q

                poll(end, lambda q: q is None, timeout=120, interval=0.05,
                     what="the unread stream closed by the server")
                self.assertLess(queued[0], 128 * 1024, "bytes the unread stream held in the server's send queue")
            finally:
                s.close()

    def test_nosniff_and_listed_validators(self):
        for path in ("/text", "/now", "/health", "/nowhere"):
            with self.subTest(path=path):
                _, headers, _ = self.srv.get(path)
                self.assertEqual(headers.get("x-content-type-options") or headers.get("X-Content-Type-Options"),
                                 "nosniff")
        # A server with no source, whose feed stays as it is.
        with Server(port=quiet_port()) as srv:
            _, headers, _ = srv.get("/now")
            tag = headers.get("etag") or headers.get("ETag")
            s = connect(srv.port, "127.0.0.1")
            send_get(s, "/now", headers=[("If-None-Match", '"0000000000000000"'), ("If-None-Match", tag)])
            status, _, _ = read_answer(s)
            s.close()
        self.assertEqual(status, 304, "the second If-None-Match field was not read")


class LowLimitServer(Server):
    """The server started under a limit of `nofile` descriptors, soft and hard."""

    def __init__(self, nofile, **kw):
        super().__init__(**kw)
        self.nofile = nofile

    def start(self, wait=True):
        self.stdout_path = os.path.join(self.console_dir, "stdout.txt")
        self.stderr_path = os.path.join(self.console_dir, "stderr.txt")
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))  # noqa: E731
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([server_support.BIN] + self.args, env=self.env, stdout=out, stderr=err,
                                         preexec_fn=limit)
        if wait:
            self.wait_ready()
        return self


class LowDescriptorLimit(unittest.TestCase):
    def test_flood_under_256_descriptors(self):
        raise_own_limit(4096)
        plex = FakePlex()
        socks = []
        try:
            with LowLimitServer(256, args=["-plex-server", "127.0.0.1:" + plex.port, "-plex-token", TOKEN],
                                env={"VANTRO_PLEX": "1"}, port=quiet_port()) as srv:
                # Paused, so that the waiters stay parked until the test
                # changes the feed (a playing track's every poll is a change).
                plex.control(title="Before the flood", state="paused")
                poll(lambda: srv.get_json("/now")[1], lambda f: f.get("title") == "Before the flood", timeout=30,
                     what="the first title")
                for i in range(300):
                    socks.append(park(srv.port, "127.0.2.%d" % (1 + i % 10)))
                # More than the descriptors allow: some are refused (and closed).
                poll(lambda: len(answered(socks, 0.2)), lambda n: n > 0, timeout=30, what="refusals")
                poll(lambda: srv.get("/health", timeout=2)[0], lambda st: st == 200, timeout=30, what="/health")
                plex.control(title="Under the flood")
                feed = poll(lambda: srv.get_json("/now", timeout=2)[1],
                            lambda f: f.get("title") == "Under the flood", timeout=30,
                            what="the Plex poll under the flood")
                self.assertIsNone(feed.get("error"))
        finally:
            for s in socks:
                s.close()
            plex.stop()

    def test_idle_connections_make_room(self):
        """More kept-alive connections than descriptors, each idle after one
        answer: the oldest are closed to let newcomers in, rather than every
        newcomer waiting out the idle timeout (30 s)."""
        raise_own_limit(4096)
        socks = []
        try:
            with LowLimitServer(256, port=quiet_port()) as srv:
                for i in range(320):
                    s = connect(srv.port, "127.0.3.%d" % (1 + i % 10))
                    send_get(s, "/text")
                    socks.append(s)
                # Every one of them is answered, the last ones only once
                # older ones were given back.
                for s in socks:
                    self.assertEqual(read_answer(s, timeout=60)[0], 200)
                status, _, _ = srv.get("/health", timeout=60)
                self.assertEqual(status, 200)
                # Room was made by closing a few, not by the idle timeout,
                # which would have closed nearly all of the first 250 by now.
                closed = answered(socks, 0)
                self.assertGreater(len(closed), 0, "no idle connection was closed to make room")
                self.assertLess(len(closed), len(socks) // 2, "the newcomers waited for the idle timeout")
                self.assertNotIn(socks[-1], closed, "the newest connection was closed")
        finally:
            for s in socks:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
