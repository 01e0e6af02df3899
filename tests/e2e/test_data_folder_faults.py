#!/usr/bin/python3
# needs: unshare
"""The real server with a data folder that fills up or turns read-only while it
runs: the settings post reports the failed save as a warning, config.json,
roon.json and history.json keep their old bytes, no partial file is left
behind, the server goes on serving, and it saves again once the folder
recovers.

Root may write anywhere, so the faults are made with mounts: a small tmpfs
filled to the last byte, and a read-only bind mount laid over the folder. The
test runs itself again inside a private mount namespace (unshare), so the
mounts never reach the host and vanish with the process. Where namespaces or
mounts are not permitted it prints why and skips.
"""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server, poll  # noqa: E402

INSIDE = "VANTRO_FAULTS_NAMESPACE"  # names the scratch folder once inside the namespace
WARNING = "Applied, but not saved to config.json: "
DATA_FILES = ("config.json", "roon.json", "history.json")
LOGS = ("vantro-server.log", "vantro-server.old.log")


def run(*cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise OSError(f"{' '.join(cmd)}: {r.stdout.strip()}")


def skip(why):
    print(f"skipped: {why}", flush=True)
    sys.exit(0)


def outside():
    """Runs this file again in a private mount namespace and returns its status."""
    if shutil.which("unshare") is None:
        skip("unshare (util-linux) is not installed")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if probe.returncode != 0:
        skip(f"no private mount namespace here: {probe.stdout.strip()}")
    scratch = tempfile.mkdtemp(prefix="vantro-faults-")
    try:
        env = dict(os.environ, **{INSIDE: scratch})
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def can_mount():
    """Inside the namespace: skips the whole test when a tmpfs cannot be mounted."""
    probe = tempfile.mkdtemp(prefix="probe-", dir=os.environ[INSIDE])
    try:
        run("mount", "-t", "tmpfs", "-o", "size=64k", "vantro-probe", probe)
        run("umount", probe)
    except OSError as e:
        skip(f"mounting is not permitted here ({e})")


def fill(folder):
    """Writes one file into folder until not a single byte more fits."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        for chunk in (65536, 4096, 1):
            block = b"\0" * chunk
            while True:
                try:
                    f.write(block)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break


def zone(title):
    np = {"seek_position": 0.0, "length": 0.004, "image_key": "k1", "one_line": {"line1": title},
          "two_line": {"line1": title, "line2": "Band"}, "three_line": {"line1": title, "line2": "Band", "line3": "LP"}}
    return {"zone_id": "z1", "display_name": "Den", "state": "playing", "queue_items_remaining": 1,
            "outputs": [], "now_playing": np}


class DataFolderFaults(unittest.TestCase):
    def setUp(self):
        warnings.filterwarnings("ignore", category=ResourceWarning)
        scratch = os.environ[INSIDE]
        self.data = tempfile.mkdtemp(prefix="data-", dir=scratch)
        self.console = tempfile.mkdtemp(prefix="console-", dir=scratch)
        run("mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "vantro-faults", self.data)
        self.addCleanup(run, "umount", "-l", self.data)
        self.core = FakeCore(zones=[zone("Song A")]).start()
        self.addCleanup(self.core.stop)

    # ---- helpers

    def start(self):
        self.srv = Server(console_dir=self.console, data=self.data, args=["-roon-core", self.core.address], roon=True)
        self.addCleanup(self.srv.__exit__)
        self.srv.start()
        poll(lambda: self.srv.get_json("/health")[1]["roon"], lambda s: s == "Connected to Fake Core",
             what="Roon connection")

    def read_only(self):
        """Lays a read-only bind mount over the folder. The server's open log file
        stays on the writable mount below; everything opened afresh meets this one."""
        run("mount", "--bind", self.data, self.data)
        run("mount", "-o", "remount,bind,ro", self.data)

    def writable(self):
        run("umount", self.data)

    def post(self, settings):
        status, _, raw = self.srv.request("POST", "/settings", body=json.dumps(settings),
                                          headers={"Content-Type": "application/json"})
        return status, raw

    def play(self, title):
        """Has the fake Core play a very short track until the server logs it."""
        self.core.changed({"zones_changed": [zone(title)]})

        def logged():
            self.core.changed({"zones_seek_changed": [{"zone_id": "z1", "seek_position": 0.003}]})
            return [i["title"] for i in self.srv.get_json("/history?limit=200")[1]["items"]]
        return poll(logged, lambda titles: titles[:1] == [title], what=f"{title} in the history")

    def files(self):
        out = {}
        for name in DATA_FILES:
            with open(os.path.join(self.data, name), "rb") as f:
                out[name] = f.read()
        return out

    def strays(self):
        return sorted(n for n in os.listdir(self.data) if n not in DATA_FILES + LOGS + ("filler",))

    def still_serving(self):
        for path in ("/health", "/now", "/settings", "/settings.json", "/history"):
            status, _, _ = self.srv.get(path)
            self.assertEqual(status, 200, path)
        self.assertIsNone(self.srv.proc.poll(), "the server ended")

    def exercise(self, fault, recover, system_text):
        self.start()
        # A healthy folder first: every file written once.
        self.assertEqual(self.post({"paused_timeout": 111}), (200, b'{"ok":true,"port":%d}' % self.srv.port))
        self.play("Song A")
        poll(lambda: os.path.exists(os.path.join(self.data, "history.json")), bool, what="history.json")
        before = self.files()
        self.assertEqual(json.loads(before["config.json"])["paused_timeout"], 111)

        fault()

        # Settings: applied for this run, reported as not saved, the file untouched.
        status, raw = self.post({"paused_timeout": 222, "plex": {"player": "Kitchen <&> Den"}})
        self.assertEqual(status, 200, raw)
        ans = json.loads(raw)
        self.assertEqual(list(ans), ["ok", "port", "warning"])
        self.assertEqual((ans["ok"], ans["port"]), (True, self.srv.port))
        self.assertTrue(ans["warning"].startswith(WARNING), ans)
        err = ans["warning"][len(WARNING):]
        self.assertIn(system_text, err)
        _, doc = self.srv.get_json("/settings.json")
        self.assertEqual((doc["settings"]["paused_timeout"], doc["settings"]["plex"]["player"]),
                         (222, "Kitchen <&> Den"))
        poll(self.srv.stdout, lambda out: f"Settings could not be saved: {err}\n" in out, what="log line")

        # History: the play is kept in memory only.
        titles = self.play("Song B")
        self.assertEqual(titles[:2], ["Song B", "Song A"])

        # Pairing: the Core's pair request cannot be saved either.
        self.core.request("com.roonlabs.pairing:1/pair")
        poll(self.srv.stdout, lambda out: "Roon: could not save the pairing: " in out, what="pairing log line")

        self.assertEqual(self.files(), before, "a data file changed while the folder was faulty")
        self.assertEqual(self.strays(), [], "a failed write left a file behind")
        self.still_serving()

        recover()

        # Saved again at the next change; the history file gets every play kept in memory.
        self.assertEqual(self.post({"paused_timeout": 333}), (200, b'{"ok":true,"port":%d}' % self.srv.port))
        cfg = json.loads(self.files()["config.json"])
        self.assertEqual((cfg["paused_timeout"], cfg["plex"]["player"]), (333, "Kitchen <&> Den"))
        self.play("Song C")
        stored = poll(lambda: json.loads(self.files()["history.json"]), lambda h: len(h) == 3,
                      what="history.json after recovery")
        self.assertEqual([i["title"] for i in stored], ["Song C", "Song B", "Song A"])
        self.assertEqual(self.strays(), [])
        self.still_serving()

    # ---- the faults

    def test_full_folder(self):
        def recover():
            os.unlink(os.path.join(self.data, "filler"))
        self.exercise(lambda: fill(self.data), recover, "No space left on device")

    def test_read_only_folder(self):
        self.exercise(self.read_only, self.writable, "Read-only file system")

    def test_read_only_from_the_start(self):
        # No config.json and no way to write one: the run goes on with the defaults.
        self.read_only()
        self.start()
        path = os.path.join(self.data, "config.json")
        self.assertIn(f"Settings: defaults (could not write {path})\n", self.srv.stdout())
        status, raw = self.post({"paused_timeout": 222})
        self.assertEqual(status, 200, raw)
        warning = json.loads(raw)["warning"]
        self.assertTrue(warning.startswith(WARNING) and "Read-only file system" in warning, raw)
        self.assertEqual(self.srv.get_json("/settings.json")[1]["settings"]["paused_timeout"], 222)
        self.play("Song A")
        self.assertEqual(os.listdir(self.data), [])
        out = self.srv.stdout() + self.srv.stderr()
        self.assertIn("Roon: could not save the pairing: ", out)
        self.still_serving()


if __name__ == "__main__":
    if not os.environ.get(INSIDE):
        sys.exit(outside())
    can_mount()
    unittest.main(verbosity=2)
