#!/usr/bin/python3
"""The real server killed with SIGKILL while it writes one of its data files.

config.json is rewritten by a tight loop of settings posts, roon.json by a fake
Core on loopback that registers the server and then keeps asking it to pair,
history.json by a fake Core whose zone changes to a very short track over and
over, so that every change is logged. The kill comes at a random moment; after
every kill the files must hold whole documents (the old or the new one, never a
torn or empty one), at most one temporary file per data file may be left over,
and the server must start again from the folder with its data intact.

The kill times come from a seeded generator; the seed is printed, and
VANTRO_FAULT_SEED=N repeats a run.
"""
import json
import os
import random
import shutil
import stat
import sys
import tempfile
import threading
import time
import unittest
import warnings

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server  # noqa: E402

SEED = int(os.environ.get("VANTRO_FAULT_SEED") or random.SystemRandom().randrange(1 << 32))
KILLS = 20  # per data file
DATA_FILES = ("config.json", "roon.json", "history.json")
LOGS = ("vantro-server.log", "vantro-server.old.log")
CORE_ID = "core-fake-1"


def leftovers(data):
    """Names in the data folder that the server does not own by name, grouped by
    the data file they belong to; names that belong to none go under ""."""
    out = {}
    for name in os.listdir(data):
        if name in DATA_FILES or name in LOGS:
            continue
        owner = next((f for f in DATA_FILES if name.startswith(f)), "")
        out.setdefault(owner, []).append(name)
    return out


def np(title, length, seek=0.0):
    return {"seek_position": seek, "length": length, "image_key": "k1",
            "one_line": {"line1": title}, "two_line": {"line1": title, "line2": "Band"},
            "three_line": {"line1": title, "line2": "Band", "line3": "Album"}}


def zone(title, length=0.004):
    return {"zone_id": "z1", "display_name": "Den", "state": "playing", "queue_items_remaining": 1,
            "outputs": [{"output_id": "o1", "volume": {"type": "number", "min": 0, "max": 100, "value": 40}}],
            "now_playing": np(title, length)}


class KillDuringWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print(f"kill timing seed: {SEED} (VANTRO_FAULT_SEED={SEED} repeats it)", flush=True)

    def setUp(self):
        warnings.filterwarnings("ignore", category=ResourceWarning)
        self.rng = random.Random(f"{SEED}-{self._testMethodName}")
        self.data = tempfile.mkdtemp(prefix="vantro-kill-data-")
        self.console = tempfile.mkdtemp(prefix="vantro-kill-console-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.addCleanup(shutil.rmtree, self.console, True)
        self.torn_windows = 0  # kills that cut a write short: evidence that the writes were hit

    def server(self, roon_core=None):
        args = ["-roon-core", roon_core] if roon_core else []
        srv = Server(console_dir=self.console, data=self.data, args=args, roon=bool(roon_core))
        self.addCleanup(srv.__exit__)
        return srv

    def check_folder(self, cycle, modes, started):
        for name in DATA_FILES:
            path = os.path.join(self.data, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    raw = f.read()
                try:
                    json.loads(raw)
                except ValueError as e:
                    self.fail(f"cycle {cycle}: {name} is not a whole document ({e}): {raw[:60]!r}…{raw[-60:]!r}")
        strays = leftovers(self.data)
        self.assertNotIn("", strays, f"cycle {cycle}: unknown files {strays.get('')}")
        for owner, names in strays.items():
            self.assertLessEqual(len(names), 1, f"cycle {cycle}: temporary files of {owner} pile up: {sorted(names)}")
        # A temporary file from this run means the kill cut one of its writes short.
        if any(os.stat(os.path.join(self.data, n)).st_mtime_ns >= started for names in strays.values() for n in names):
            self.torn_windows += 1
        for name, mode in modes.items():
            path = os.path.join(self.data, name)
            if os.path.exists(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, f"cycle {cycle}: mode of {name}")

    def report(self, what):
        print(f"{what}: {KILLS} kills, {self.torn_windows} of them cut a write short", flush=True)

    # ---- config.json

    def test_settings_posts(self):
        # Values that make the file large (every <, > and & is written as a six-byte escape)
        # and that tie every changed field to the post that carried it.
        def body(i):
            return {"paused_timeout": 1000 + i, "preferred_source": ("recent", "roon", "plex")[i % 3],
                    "roon": {"zone": f"{i}:" + "<&>" * 4000}, "plex": {"player": f"{i}|" + "p" * 20000}}

        def number(cfg, cycle):
            if cfg["paused_timeout"] == 300:  # the defaults written at the first start
                self.assertEqual((cfg["roon"]["zone"], cfg["plex"]["player"]), ("", ""), f"cycle {cycle}")
                return -1
            i = cfg["paused_timeout"] - 1000
            self.assertEqual(cfg["preferred_source"], body(i)["preferred_source"], f"cycle {cycle}: mixed document")
            self.assertEqual(cfg["roon"]["zone"], body(i)["roon"]["zone"], f"cycle {cycle}: mixed document")
            self.assertEqual(cfg["plex"]["player"], body(i)["plex"]["player"], f"cycle {cycle}: mixed document")
            return i

        path = os.path.join(self.data, "config.json")
        sent = [-1]  # numbers of the posts sent, in order
        acked = -1  # the newest post answered as saved
        for cycle in range(KILLS):
            started = time.time_ns()
            srv = self.server().start()
            # The restarted server runs with what the file holds.
            with open(path, "rb") as f:
                stored = json.loads(f.read())
            _, doc = srv.get_json("/settings.json")
            for key in ("paused_timeout", "preferred_source"):
                self.assertEqual(doc["settings"][key], stored[key], f"cycle {cycle}: {key} after restart")
            self.assertEqual(doc["settings"]["roon"]["zone"], stored["roon"]["zone"])
            self.assertEqual(doc["settings"]["plex"]["player"], stored["plex"]["player"])

            stop = threading.Event()
            answers = []

            def poster():
                while not stop.is_set():
                    i = sent[-1] + 1
                    sent.append(i)
                    try:
                        status, _, raw = srv.request("POST", "/settings", body=json.dumps(body(i)),
                                                     headers={"Content-Type": "application/json"}, timeout=2)
                    except OSError:
                        return
                    answers.append((i, status, json.loads(raw)))

            t = threading.Thread(target=poster)
            t.start()
            time.sleep(self.rng.uniform(0.0, 0.25))
            srv.kill()
            stop.set()
            t.join(5)

            for i, status, ans in answers:
                self.assertEqual((status, ans), (200, {"ok": True, "port": srv.port}), f"post {i}")
                acked = max(acked, i)
            with open(path, "rb") as f:
                raw = f.read()
            self.assertTrue(raw.endswith(b"}\n"), f"cycle {cycle}: config.json is cut: ...{raw[-40:]!r}")
            got = number(json.loads(raw), cycle)
            self.assertGreaterEqual(got, acked, f"cycle {cycle}: a post answered as saved was lost")
            self.assertIn(got, sent, f"cycle {cycle}")
            self.check_folder(cycle, {"config.json": 0o600}, started)
        self.report("config.json")
        # Most of a post's time goes to the write, so some kills must land inside
        # one; under a sanitizer everything else slows down more than the write.
        if not os.environ.get("VANTRO_SANITIZED"):
            self.assertGreater(self.torn_windows, 0, "no kill came during a write")

    # ---- roon.json

    def test_pairing(self):
        def expected(token):
            return (b'{\n  "tokens": {\n    "' + CORE_ID.encode() + b'": "' + token.encode() + b'"\n  },\n'
                    b'  "paired_core_id": "' + CORE_ID.encode() + b'"\n}')

        def token(n):
            return f"token-{n}-" + "t" * 300_000

        core = FakeCore(core_id=CORE_ID).start()
        self.addCleanup(core.stop)
        path = os.path.join(self.data, "roon.json")
        stored = None  # the token the file holds
        for cycle in range(KILLS):
            core.token = token(cycle)
            earlier = core.connections  # requests of killed servers may still be coming in
            started = time.time_ns()
            srv = self.server(core.address).start()
            # The pairing from before the kill is what the server registers with.
            regs = core.wait_for(lambda: [r for r in core.requests_named("com.roonlabs.registry:1/register")
                                          if r["conn"] > earlier], what="registration")
            self.assertEqual(regs[0]["body"].get("token"), stored, f"cycle {cycle}: token sent after restart")

            # The Core keeps asking to pair, and every request rewrites the file.
            stop = threading.Event()

            def pairer():
                while not stop.is_set():
                    try:
                        core.request("com.roonlabs.pairing:1/pair")
                    except Exception:
                        return

            t = threading.Thread(target=pairer)
            t.start()
            time.sleep(self.rng.uniform(0.0, 0.3))
            try:
                connected = srv.get_json("/health", timeout=1)[1]["roon"] == "Connected to Fake Core"
            except OSError:
                connected = False
            srv.kill()
            stop.set()
            t.join(5)

            if not os.path.exists(path):
                self.assertIsNone(stored, f"cycle {cycle}: roon.json vanished")
                self.assertFalse(connected, f"cycle {cycle}: connected, but no roon.json")
            else:
                with open(path, "rb") as f:
                    raw = f.read()
                if raw == expected(token(cycle)):
                    stored = token(cycle)
                else:
                    self.assertIsNotNone(stored, f"cycle {cycle}: roon.json is neither old nor new: {raw[:80]!r}")
                    self.assertEqual(raw, expected(stored), f"cycle {cycle}: roon.json is neither old nor new")
                    self.assertFalse(connected, f"cycle {cycle}: the new pairing was reported, but not kept")
            self.check_folder(cycle, {"roon.json": 0o600, "config.json": 0o600}, started)
        self.report("roon.json")

    # ---- history.json

    def test_history(self):
        pad = " <&>" * 150  # each item is about 3 KB once escaped
        path = os.path.join(self.data, "history.json")
        old = [{"title": f"Old {j}{pad}", "artist": "A", "album": "B", "source": "roon", "zone": "Den",
                "played_at": "2024-05-01T18:04:09Z"} for j in range(200)]
        with open(path, "w") as f:
            f.write(json.dumps(old, separators=(",", ":")))

        def follows(before, after, cycle, what):
            """after = new plays of the run, then before, cut to 200."""
            self.assertLessEqual(len(after), 200, f"cycle {cycle}: {what}")
            for n in range(len(after) + 1):
                if after[n:] == before[:len(after) - n]:
                    break
            else:
                self.fail(f"cycle {cycle}: {what} lost or reordered plays")
            for item in after[:n]:
                self.assertTrue(item["title"].startswith("Song "), item["title"][:40])
                self.assertEqual((item["source"], item["zone"]), ("roon", "Den"))
            self.assertEqual(len(after), min(200, n + len(before)), f"cycle {cycle}: {what}")

        core = FakeCore(core_id=CORE_ID, zones=[zone(f"Song start{pad}")]).start()
        self.addCleanup(core.stop)
        before = old
        plays = 0
        for cycle in range(KILLS):
            started = time.time_ns()
            srv = self.server(core.address).start()
            got = srv.get_json("/history?limit=200")[1]["items"]
            follows(before, got, cycle, "/history after restart")

            stop = threading.Event()

            def player():
                i = 0
                while not stop.is_set():
                    try:
                        core.changed({"zones_changed": [zone(f"Song {cycle}-{i}{pad}")]})
                        time.sleep(0.004)
                        core.changed({"zones_seek_changed": [{"zone_id": "z1", "seek_position": 0.003}]})
                    except Exception:
                        return
                    i += 1
                    time.sleep(0.002)

            t = threading.Thread(target=player)
            t.start()
            time.sleep(self.rng.uniform(0.0, 0.4))
            srv.kill()
            stop.set()
            t.join(5)

            with open(path, "rb") as f:
                raw = f.read()
            self.assertTrue(raw.startswith(b"[{") and raw.endswith(b"}]"), f"cycle {cycle}: history.json is cut")
            after = json.loads(raw)
            for item in after:
                self.assertEqual(list(item), ["title", "artist", "album", "source", "zone", "played_at"])
            follows(before, after, cycle, "history.json")
            plays += sum(1 for a in after if a not in before)
            before = after
            self.check_folder(cycle, {"history.json": 0o644, "roon.json": 0o600, "config.json": 0o600}, started)
        self.assertGreater(plays, KILLS // 2, "too few plays were logged to exercise the writes")
        self.report("history.json")


if __name__ == "__main__":
    unittest.main(verbosity=2)
