#!/usr/bin/python3
"""The Roon source finding its Core by SOOD, inside two private network
namespaces: the real server runs in "a" without a configured Core; fake Cores
(tests/fixtures/fake_roon_core.py) and SOOD stand-ins
(tests/fixtures/sood_responder.py) run in "b". Skipped without root or ip netns."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VANTRO_BUILD") or os.path.join(SRC, "build")
BIN = os.environ.get("VANTRO_BIN") or os.path.join(BUILD, "vantro-server")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
import netns  # noqa: E402
from server import poll  # noqa: E402

FAKE_CORE = os.path.join(SRC, "tests", "fixtures", "fake_roon_core.py")
RESPONDER = os.path.join(SRC, "tests", "fixtures", "sood_responder.py")
PORT = 8765
ELLIPSIS = "\u2026"

GET_JSON = (
    "import sys, urllib.request\n"
    "print(urllib.request.urlopen(sys.argv[1], timeout=3).read().decode())\n"
)


def zones(title):
    return json.dumps([{"zone_id": "z1", "display_name": "Lounge", "state": "playing",
                        "now_playing": {"three_line": {"line1": title, "line2": "Band", "line3": "LP"}}}])


class RoonDiscovery(unittest.TestCase):
    def setUp(self):
        self.pair = netns.Pair()
        self.addCleanup(self.pair.close)
        self.data = tempfile.mkdtemp(prefix="vantro-roon-ns-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def wait_line(self, proc, what):
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        line = proc.stdout.readline() if ready else ""
        if '"ready"' not in line:
            self.pair.stop(proc, signal.SIGKILL)
            raise RuntimeError(f"{what} did not start: {line}")
        return json.loads(line)

    def fake_core(self, port, core_id, name, title):
        proc = self.pair.popen("b", ["/usr/bin/python3", FAKE_CORE, "--host", "0.0.0.0", "--port", str(port),
                                     "--core-id", core_id, "--display-name", name, "--zones", zones(title)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.wait_line(proc, "fake Core")
        return proc

    def core_state(self, proc):
        proc.stdin.write(json.dumps({"cmd": "state"}) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    def responder(self, core_id, port):
        proc = self.pair.popen("b", ["/usr/bin/python3", RESPONDER, "--unique-id", core_id, "--http-port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.wait_line(proc, "SOOD responder")
        return proc

    def start_server(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}
        env["VANTRO_PLATFORM"] = "NAS"
        self.log = open(os.path.join(self.data, "console.txt"), "wb")
        self.addCleanup(self.log.close)
        srv = self.pair.popen("a", [BIN, "-data", self.data, "-port", str(PORT), "-no-bonjour"],
                              env=env, stdout=self.log, stderr=subprocess.STDOUT)
        netns.wait_http(self.pair, "a", f"http://127.0.0.1:{PORT}/health", proc=srv)
        return srv

    def get(self, path):
        r = self.pair.run("a", ["/usr/bin/python3", "-c", GET_JSON, f"http://127.0.0.1:{PORT}{path}"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def wait_roon(self, want, timeout=20):
        poll(lambda: self.get("/health")["roon"], lambda s: s == want, timeout=timeout, interval=0.2,
             what=f"Roon status {want!r}")

    def wait_title(self, want, timeout=10):
        # "Connected" is shown before the zones are asked for, and the feed follows on the next refresh.
        return poll(lambda: self.get("/now"), lambda f: f["title"] == want, timeout=timeout, interval=0.2,
                    what=f"title {want!r} in /now")

    def server_log(self):
        with open(os.path.join(self.data, "vantro-server.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_finds_a_core_after_an_empty_pass_and_pairs(self):
        srv = self.start_server()
        # Nobody answers at first.
        self.wait_roon("No Roon Core found on this network", timeout=10)
        core = self.fake_core(9330, "core-one", "Core One", "Found Song")
        self.responder("core-one", 9330)
        # The next pass, 5 s later, finds it.
        self.wait_roon("Connected to Core One", timeout=20)
        feed = self.wait_title("Found Song")
        self.assertEqual((feed["title"], feed["zone"], feed["state"]), ("Found Song", "Lounge", "playing"))
        with open(os.path.join(self.data, "roon.json")) as f:
            self.assertEqual(json.load(f)["paired_core_id"], "core-one")
        log = self.server_log()
        self.assertIn(f"Roon: Looking for a Roon Core{ELLIPSIS}", log)
        self.assertIn(f"Roon: Connecting to Roon Core at {self.pair.addr_b}:9330{ELLIPSIS}", log)
        reg = [r for r in self.core_state(core)["requests"] if r["name"] == "com.roonlabs.registry:1/register"]
        self.assertEqual(reg[0]["body"]["display_name"], "Vantro (NAS)")
        self.assertEqual(self.pair.stop(srv), 0)

    def test_prefers_the_paired_core(self):
        with open(os.path.join(self.data, "roon.json"), "w") as f:
            f.write('{\n  "tokens": {},\n  "paired_core_id": "core-two"\n}')
        one = self.fake_core(9330, "core-one", "Core One", "One")
        two = self.fake_core(9331, "core-two", "Core Two", "Two")
        self.responder("core-one", 9330)
        self.responder("core-two", 9331)
        srv = self.start_server()
        self.wait_roon("Connected to Core Two")
        self.wait_title("Two")
        self.assertEqual(self.core_state(one)["connections"], 0)
        self.assertEqual(self.core_state(two)["connections"], 1)
        with open(os.path.join(self.data, "roon.json")) as f:
            self.assertEqual(json.load(f), {"tokens": {"core-two": "token-fake-1"}, "paired_core_id": "core-two"})
        self.assertEqual(self.pair.stop(srv), 0)


if __name__ == "__main__":
    netns.require()
    if not os.access(BIN, os.X_OK):
        raise SystemExit(f"{BIN} is missing: build vantro-server first")
    unittest.main(verbosity=2)
