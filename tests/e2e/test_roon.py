#!/usr/bin/python3
"""The Roon source end to end: the real server dials a fake Core on loopback
(-roon-core 127.0.0.1:PORT, no discovery) and is observed through its HTTP
routes, its data folder and what the fake Core received."""

import json
import os
import socket
import stat
import sys
import unittest

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from fake_roon_core import FakeCore  # noqa: E402
from server import Server, poll  # noqa: E402

ELLIPSIS = "\u2026"


def np(title, artist="Band", album="Album", key="k1", seek=3.0, length=200.0):
    return {"seek_position": seek, "length": length, "image_key": key,
            "one_line": {"line1": f"{title} - {artist}"},
            "two_line": {"line1": title, "line2": artist},
            "three_line": {"line1": title, "line2": artist, "line3": album}}


def zone(zid, name, state, now_playing=None, outputs=None):
    z = {"zone_id": zid, "display_name": name, "state": state, "queue_items_remaining": 5,
         "outputs": outputs if outputs is not None else [
             {"output_id": zid + "-out", "volume": {"type": "number", "min": 0, "max": 100, "value": 40, "step": 1}}]}
    if now_playing:
        z["now_playing"] = now_playing
    return z


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RoonEndToEnd(unittest.TestCase):
    def core(self, **kw):
        c = FakeCore(**kw).start()
        self.addCleanup(c.stop)
        return c

    def server(self, core_address, env=None, data=None, args=()):
        srv = Server(args=["-roon-core", core_address, *args], roon=True, data=data,
                     env=dict({"VANTRO_PLATFORM": "NAS"}, **(env or {})))
        srv.start()
        self.addCleanup(srv.__exit__)
        return srv

    def health(self, srv):
        return srv.get_json("/health")[1]["roon"]

    def now(self, srv, query=""):
        return srv.get_json("/now" + query)[1]

    def test_register_follow_control_and_reconnect(self):
        core = self.core(zones=[zone("z1", "Kitchen", "playing", np("First Song")),
                                zone("z2", "bathroom", "paused", np("Other", key="k2"))])
        srv = self.server(core.address)

        # Registration: info with id 0, then the nine-member description with the display page as website.
        core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/subscribe_zones"), what="subscription")
        first = core.requests[0]
        self.assertEqual((first["name"], first["request_id"], first["body"]), ("com.roonlabs.registry:1/info", "0", None))
        self.assertEqual(first["raw"], b"MOO/1 REQUEST com.roonlabs.registry:1/info\nRequest-Id: 0\n\n")
        reg = core.requests_named("com.roonlabs.registry:1/register")[0]["body"]
        self.assertEqual(set(reg), {"extension_id", "display_name", "display_version", "publisher", "email",
                                    "website", "required_services", "optional_services", "provided_services"})
        self.assertEqual(reg["extension_id"], "com.dovrek.vantro-server")
        self.assertEqual(reg["display_name"], "Vantro (NAS)")
        self.assertEqual(reg["display_version"], "1.2.4")
        self.assertTrue(reg["website"].startswith("http://") and reg["website"].endswith(f":{srv.port}/display"), reg)
        self.assertEqual(reg["required_services"], ["com.roonlabs.transport:2"])
        self.assertEqual(reg["provided_services"], ["com.roonlabs.status:1", "com.roonlabs.pairing:1", "com.roonlabs.ping:1"])
        sub = core.requests_named("com.roonlabs.transport:2/subscribe_zones")[0]
        self.assertEqual(sub["body"], {"subscription_key": 0})

        # The pairing file, exactly, and private.
        path = os.path.join(srv.data, "roon.json")
        poll(lambda: os.path.exists(path), bool, what="roon.json")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b'{\n  "tokens": {\n    "core-fake-1": "token-fake-1"\n  },\n'
                                       b'  "paired_core_id": "core-fake-1"\n}')
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        # Status and the playing zone.
        poll(lambda: self.health(srv), lambda s: s == "Connected to Fake Core", what="connected status")
        feed = poll(lambda: self.now(srv), lambda f: f["title"] == "First Song", what="first track")
        self.assertEqual((feed["source"], feed["state"], feed["zone"]), ("roon", "playing", "Kitchen"))
        self.assertEqual((feed["artist"], feed["album"], feed["duration"]), ("Band", "Album", 200.0))
        self.assertEqual(feed["volume"], 40)
        self.assertEqual(feed["queue_remaining"], 5)
        self.assertEqual(self.now(srv, "?zone=Bathroom")["state"], "paused")

        # The cover is fetched from the Core's image endpoint and served normalised.
        # (The Bathroom cover asked for above may be fetched first: covers load side by side.)
        want = "/api/image/k1?scale=fit&width=640&height=640&format=image/jpeg"
        poll(lambda: list(core.image_requests), lambda r: want in r, what="cover fetch")
        art = poll(lambda: srv.get("/artwork"), lambda r: r[0] == 200, what="artwork")
        self.assertEqual(art[2][:2], b"\xff\xd8")

        # The zone list, sorted by name without regard to case.
        targets = srv.get_json("/zones")[1]["targets"]
        self.assertEqual([(t["id"], t.get("state")) for t in targets],
                         [("", None), ("roon:bathroom", "paused"), ("roon:Kitchen", "playing")])

        # A "Changed" reaches the feed within one refresh.
        core.changed({"zones_changed": [zone("z1", "Kitchen", "playing", np("Second Song", key="k3"))]})
        poll(lambda: self.now(srv), lambda f: f["title"] == "Second Song", timeout=1.6, what="changed track")
        core.changed({"zones_seek_changed": [{"zone_id": "z1", "seek_position": 150}]})
        poll(lambda: self.now(srv), lambda f: f["position"] == 150.0, timeout=1.6, what="seek change")

        # Transport commands reach the Core as the right requests.
        status, _, body = srv.get("/control?action=NEXT")
        self.assertEqual((status, json.loads(body)), (200, {"ok": True, "source": "roon"}))
        ctl = core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/control"), what="control")
        self.assertEqual(ctl[0]["body"], {"zone_or_output_id": "z1", "control": "next"})
        self.assertIn(b'\nContent-Type: application/json\n\n{"control":"next","zone_or_output_id":"z1"}', ctl[0]["raw"])
        srv.get("/control?action=seekby&value=-10&zone=kitchen")
        srv.get("/control?action=volume&value=55")
        seek = core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/seek"), what="seek")
        self.assertEqual(seek[0]["body"], {"zone_or_output_id": "z1", "how": "relative", "seconds": -10})
        vol = core.wait_for(lambda: core.requests_named("com.roonlabs.transport:2/change_volume"), what="volume")
        self.assertEqual(vol[0]["body"], {"output_id": "z1-out", "how": "absolute", "value": 55})
        status, _, body = srv.get("/control?action=seek")
        self.assertEqual((status, json.loads(body)["error"]), (400, "seek needs value=seconds"))
        status, _, body = srv.get("/control?action=dance")
        self.assertEqual((status, json.loads(body)["error"]), (400, "unknown action"))

        # The Core's own requests are answered.
        ids = core.ping()
        answer = core.wait_for(lambda: core.responses_to(ids[0]), what="ping answer")[0]
        self.assertEqual((answer["verb"], answer["name"], answer["body"]), ("COMPLETE", "Success", None))
        ids = core.request("com.roonlabs.status:1/get_status")
        answer = core.wait_for(lambda: core.responses_to(ids[0]), what="status answer")[0]
        self.assertFalse(answer["body"]["is_error"])
        self.assertTrue(answer["body"]["message"].startswith("Feed: http://"), answer)
        ids = core.request("com.roonlabs.browse:1/browse")
        answer = core.wait_for(lambda: core.responses_to(ids[0]), what="refusal")[0]
        self.assertEqual((answer["name"], answer["body"]),
                         ("InvalidRequest", {"error": "unknown request: com.roonlabs.browse:1/browse"}))

        # The Core drops the connection: can't-reach status, then connected again with ids from 0.
        core.drop()
        addr = f"127.0.0.1:{core.port}"
        poll(lambda: self.health(srv), lambda s: s == f"Can't reach the Roon Core at {addr}, retrying{ELLIPSIS}",
             what="can't-reach status")
        # The feed follows the status a moment later, on the server's own loop.
        poll(lambda: self.now(srv), lambda f: f["state"] == "not_running", what="feed after the drop")
        poll(lambda: self.health(srv), lambda s: s == "Connected to Fake Core", timeout=10, what="reconnection")
        self.assertEqual(core.connections, 2)
        again = [r for r in core.requests if r["conn"] == 2]
        self.assertEqual((again[0]["name"], again[0]["request_id"]), ("com.roonlabs.registry:1/info", "0"))
        reg2 = core.requests_named("com.roonlabs.registry:1/register")[-1]["body"]
        self.assertEqual(reg2["token"], "token-fake-1")
        poll(lambda: self.now(srv), lambda f: f["title"] == "Second Song", what="track after reconnection")
        log = srv.log()
        self.assertIn(f"Roon: Connecting to Roon Core at {addr}{ELLIPSIS}", log)
        self.assertIn(f"Roon: Can't reach the Roon Core at {addr}, retrying{ELLIPSIS}", log)

        # A normal stop closes the session.
        self.assertEqual(srv.stop(), 0)
        core.wait_for(lambda: core.open_connections() == 0, what="closed session")

    def test_stored_token_refusal_and_waiting_for_enable(self):
        # A Core that takes its time: the status asks the user to enable the extension meanwhile.
        slow = self.core(register_delay=3.0, zones=[zone("z1", "Den", "playing", np("Song"))])
        data = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vantro-roon-e2e-{os.getpid()}")
        os.makedirs(data, exist_ok=True)
        self.addCleanup(lambda: __import__("shutil").rmtree(data, ignore_errors=True))
        with open(os.path.join(data, "roon.json"), "w") as f:
            f.write('{"tokens": {"core-fake-1": "stored-token"}}')
        srv = self.server(slow.address, data=data)
        enable = 'Enable "Vantro (NAS)" in Roon > Settings > Extensions'
        poll(lambda: self.health(srv), lambda s: s == enable, what="enable status")
        poll(lambda: self.now(srv), lambda f: (f["state"], f["error"]) == ("not_running", enable),
             what="enable status in the feed")
        # The status is shown as the register request goes out, so the Core may not have read it yet.
        reg = slow.wait_for(lambda: slow.requests_named("com.roonlabs.registry:1/register"), what="register")
        self.assertEqual(reg[0]["body"]["token"], "stored-token")
        poll(lambda: self.health(srv), lambda s: s == "Connected to Fake Core", what="connected")
        with open(os.path.join(data, "roon.json")) as f:
            self.assertEqual(json.load(f), {"tokens": {"core-fake-1": "token-fake-1"}, "paired_core_id": "core-fake-1"})
        srv.__exit__()

        # A Core that refuses: the status names its answer and no zones are asked for.
        refusing = self.core(refuse="NotRegistered", core_id="core-r")
        srv = self.server(refusing.address)
        poll(lambda: self.health(srv), lambda s: s == "Roon Core refused the connection (NotRegistered)",
             what="refusal status")
        self.assertEqual(refusing.requests_named("com.roonlabs.transport:2/subscribe_zones"), [])
        status, _, body = srv.get("/control?action=play&zone=Den")
        self.assertEqual((status, json.loads(body)["error"]), (400, "Roon is not connected"))
        self.assertFalse(os.path.exists(os.path.join(srv.data, "roon.json")))

    def test_unreachable_core(self):
        port = closed_port()
        srv = self.server(f"127.0.0.1:{port}")
        want = f"Can't reach the Roon Core at 127.0.0.1:{port}, retrying{ELLIPSIS}"
        poll(lambda: self.health(srv), lambda s: s == want, what="can't-reach status")
        feed = self.now(srv)
        self.assertEqual((feed["source"], feed["state"]), ("roon", "not_running"))
        self.assertIn(feed["error"], (want, f"Connecting to Roon Core at 127.0.0.1:{port}{ELLIPSIS}"))
        poll(lambda: srv.log(), lambda l: f"Roon: ws://127.0.0.1:{port}/api: Connection refused" in l, what="log")


if __name__ == "__main__":
    unittest.main(verbosity=2)
