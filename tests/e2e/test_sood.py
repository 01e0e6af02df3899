#!/usr/bin/python3
"""SOOD discovery over real sockets, inside two private network namespaces.

The discovery pass (soodDiscover, driven by the SoodNetns.Discover case of
test_sources_roon) runs in namespace "a"; stand-in Cores (tests/fixtures/sood_responder.py)
answer from namespace "b". Skipped without root or ip netns.
"""

import json
import os
import select
import signal
import subprocess
import sys
import unittest

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VANTRO_BUILD") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
import netns  # noqa: E402

RESPONDER = os.path.join(SRC, "tests", "fixtures", "sood_responder.py")
DRIVER = os.path.join(BUILD, "tests", "test_sources_roon")
SERVICE_ID = "00720724-5143-4a9b-abac-0e50cba674bb"
LISTEN_MS = 1500


def prop(key, value):
    k, v = key.encode(), value.encode()
    return bytes([len(k)]) + k + len(v).to_bytes(2, "big") + v


class Responder:
    """One stand-in Core in namespace b; its log holds every datagram it saw."""

    def __init__(self, pair, *args):
        self.pair = pair
        self.proc = pair.popen("b", ["/usr/bin/python3", RESPONDER, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        if '"ready"' not in line:
            self.pair.stop(self.proc, signal.SIGKILL)
            raise RuntimeError("responder did not start: " + line + self.proc.stdout.read())

    def log(self):
        """Stops the responder and returns what it received."""
        self.pair.stop(self.proc)
        return [json.loads(line) for line in self.proc.stdout.read().splitlines() if line.startswith("{")]


class SoodDiscovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(DRIVER, os.X_OK):
            raise RuntimeError(f"{DRIVER} is missing: build test_sources_roon first")

    def setUp(self):
        self.pair = netns.Pair()
        self.addCleanup(self.pair.close)

    def discover(self, ns="a", listen_ms=LISTEN_MS, timeout=30):
        env = dict(os.environ, VANTRO_SOOD_DRIVE_MS=str(listen_ms))
        r = self.pair.run(ns, [DRIVER, "--gtest_filter=SoodNetns.Discover"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("[       OK ] SoodNetns.Discover", r.stdout)
        cores = [json.loads(line[5:]) for line in r.stdout.splitlines() if line.startswith("core ")]
        return sorted(cores, key=lambda c: c["id"]), r.stdout

    def core(self, id, host, name="Test Core", port=9330):
        return {"id": id, "host": host, "name": name, "port": port}

    def test_found_by_multicast(self):
        r = Responder(self.pair, "--unique-id", "core-m", "--name", "Studio · Core", "--answer", "multicast")
        cores, _ = self.discover()
        self.assertEqual(cores, [self.core("core-m", self.pair.addr_b, "Studio · Core")])

        log = r.log()
        queries = [e for e in log if e["query"]]
        by_kind = {e["kind"]: e for e in queries}
        self.assertEqual(set(by_kind), {"multicast", "broadcast"}, log)
        m, b = by_kind["multicast"], by_kind["broadcast"]
        self.assertEqual((m["dst"], m["from"], m["ttl"], m["len"]), ("239.255.90.90", self.pair.addr_a, 1, 100))
        self.assertEqual((b["dst"], b["from"]), (self.pair.broadcast, self.pair.addr_a))
        self.assertEqual(m["props"]["query_service_id"], SERVICE_ID)
        tid = m["props"]["_tid"]
        self.assertRegex(tid, r"^[0-9a-f]{32}$")
        # One query per pass, sent both ways from the same socket.
        self.assertEqual(b["hex"], m["hex"])
        self.assertEqual(b["port"], m["port"])
        self.assertEqual(len(queries), 2, log)

    def test_found_by_broadcast(self):
        r = Responder(self.pair, "--unique-id", "core-b", "--answer", "broadcast", "--http-port", "09100")
        cores, _ = self.discover()
        self.assertEqual(cores, [self.core("core-b", self.pair.addr_b, port=9100)])
        self.assertEqual([e["kind"] for e in r.log() if e["answered"]], ["broadcast"])

    def test_replyaddr_names_the_host(self):
        elsewhere = f"10.77.{self.pair.subnet}.9"
        Responder(self.pair, "--unique-id", "core-r", "--replyaddr", elsewhere, "--answer", "multicast")
        # A Core that names this machine's own address is reached over loopback.
        Responder(self.pair, "--unique-id", "core-l", "--replyaddr", self.pair.addr_a, "--answer", "multicast")
        cores, _ = self.discover()
        self.assertEqual(cores, [self.core("core-l", "127.0.0.1"), self.core("core-r", elsewhere)])

    def test_one_entry_per_core_and_noise_ignored(self):
        # Answers both queries, twice each: four replies, one Core.
        Responder(self.pair, "--unique-id", "core-d", "--repeat", "2")
        Responder(self.pair, "--unique-id", "core-e", "--no-name", "--answer", "broadcast")
        Responder(self.pair, "--unique-id", "foreign", "--service-id", "00720724-5143-4a9b-abac-0e50cba674bc")
        bad_port = b"SOOD\x02R" + prop("service_id", SERVICE_ID) + prop("unique_id", "bad-port") + prop("http_port", "0")
        Responder(self.pair, "--raw-reply", bad_port.hex())
        Responder(self.pair, "--raw-reply", b"not a SOOD datagram".hex())
        cores, _ = self.discover()
        self.assertEqual(cores, [self.core("core-d", self.pair.addr_b), self.core("core-e", self.pair.addr_b, "Roon Core")])

    def test_nobody_answers(self):
        cores, out = self.discover()
        self.assertEqual(cores, [])
        self.assertIn("interfaces 1", out)

    def test_no_lan_returns_at_once(self):
        # Loopback only: no socket opens, so the pass must not sit out its 30 s
        # listen time (the run's own time-out is far shorter).
        lonely = self.pair.add_namespace()
        cores, out = self.discover(ns=lonely, listen_ms=30000, timeout=20)
        self.assertEqual(cores, [])
        self.assertIn("interfaces 0", out)


if __name__ == "__main__":
    netns.require()
    unittest.main(verbosity=2)
