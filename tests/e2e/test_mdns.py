#!/usr/bin/python3
# needs: dbus-daemon unshare py:zeroconf py:dbus py:gi
"""The server's LAN announcement, seen by an independent mDNS client.

The real binary runs in namespace "a" (with a host name of its own, through
unshare --uts); python3-zeroconf browses and resolves "_vantro._tcp.local."
from namespace "b". No avahi-daemon is reachable there, so the server uses
its in-process stack. Skipped without root or ip netns.

Run with "--browse" this file is the client in namespace b: it prints one JSON
line per event and ends when its standard input closes.
"""

import json
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VANTRO_BUILD") or os.path.join(SRC, "build")
BIN = os.environ.get("VANTRO_BIN") or os.path.join(BUILD, "vantro-server")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

TYPE = "_vantro._tcp.local."
TXT = ["app=Vantro Server", "version=1.2.4", "path=/now"]


# ---------------------------------------------------------------- client side (namespace b)

def browse_main(argv):
    from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

    out_lock = threading.Lock()

    def emit(**event):
        with out_lock:
            print(json.dumps(event), flush=True)

    zc = Zeroconf(ip_version=IPVersion.V4Only)
    if argv and argv[0] == "--register":
        # A peer that already holds the name the server will want.
        name, addr = argv[1], argv[2]
        info = ServiceInfo(TYPE, f"{name}.{TYPE}", addresses=[socket.inet_aton(addr)], port=1234,
                           properties={"peer": "b"}, server="peer-b.local.")
        zc.register_service(info)
        emit(event="registered", name=info.name)

    def resolve(name):
        info = zc.get_service_info(TYPE, name, timeout=5000)
        if info is None:
            emit(event="unresolved", name=name)
            return
        txt, raw, i = [], info.text or b"", 0
        while i < len(raw):
            n = raw[i]
            txt.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
            i += 1 + n
        addresses = info.parsed_addresses()
        health = None
        if info.port != 1234 and addresses:
            try:
                with urllib.request.urlopen(f"http://{addresses[0]}:{info.port}/health", timeout=5) as r:
                    health = r.status
            except Exception as e:  # reported, the test decides
                health = str(e)
        emit(event="resolved", name=name, port=info.port, txt=txt, addresses=addresses, server=info.server,
             health=health)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)
        else:
            resolve(name)

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    emit(event="browsing")
    # Each line "resolve NAME" asks again (records a peer replaced without a
    # goodbye gap are updated in place and raise no event); end of input ends.
    for line in sys.stdin:
        if line.startswith("resolve "):
            resolve(line[len("resolve "):].strip())
    zc.close()


# ---------------------------------------------------------------- test side

class Lines:
    """JSON lines from a process, read on a thread of their own, awaited with a time limit."""

    def __init__(self, proc):
        self.proc = proc
        self.seen = []
        self.queue = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.queue.put(line)
        self.queue.put(None)

    def expect(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if not line.startswith("{"):
                self.seen.append(line.rstrip())
                continue
            event = json.loads(line)
            self.seen.append(event)
            if pred(event):
                return event
        raise AssertionError(f"no {what} within {timeout} s; client saw: {self.seen}")

    def resolve_until(self, name, pred, timeout, what):
        """Asks the browser to resolve name again until an answer satisfies pred."""
        deadline = time.monotonic() + timeout
        while True:
            self.proc.stdin.write(f"resolve {name}\n")
            self.proc.stdin.flush()
            try:
                return self.expect(lambda e: e.get("event") in ("resolved", "unresolved") and e["name"] == name
                                   and pred(e), min(2.0, max(0.1, deadline - time.monotonic())), what)
            except AssertionError:
                if time.monotonic() >= deadline:
                    raise


class Base(unittest.TestCase):
    """The namespaces, a data folder and a port for one server."""

    def setUp(self):
        import netns
        self.netns = netns
        self.pair = netns.Pair()
        self.addCleanup(self.pair.close)
        self.data = tempfile.mkdtemp(prefix="vantro-mdns-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.port = random.randrange(20000, 60000)  # the namespace is fresh: every port is free

    def browser(self, *args):
        p = self.pair.popen("b", ["/usr/bin/python3", os.path.abspath(__file__), "--browse", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = Lines(p)
        lines.expect(lambda e: e.get("event") == "browsing", 20, "browser start")
        return lines

    def server(self, hostname, bus=None, port_option=True):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTRO_")}
        # Without a bus the announcement must come from the in-process stack;
        # with one, from the daemon that answers there.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus or "unix:path=" + os.path.join(self.data, "no-bus")
        self.log = open(os.path.join(self.data, "server.out"), "w+")
        self.addCleanup(self.log.close)
        argv = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname,
                BIN, "-data", self.data, "-no-roon"]
        if port_option:
            argv += ["-port", str(self.port)]
        else:
            self.port = 8765  # the default; an option would lock the port against changes
        p = self.pair.popen("a", argv, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.netns.wait_http(self.pair, "a", f"http://127.0.0.1:{self.port}/health", proc=p)
        return p

    def post_settings(self, body):
        code = (
            "import json, sys, urllib.request\n"
            "req = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(),"
            " headers={'Content-Type': 'application/json'})\n"
            "print(urllib.request.urlopen(req, timeout=10).read().decode())\n"
        )
        r = self.pair.run("a", ["/usr/bin/python3", "-c", code, f"http://127.0.0.1:{self.port}/settings",
                                json.dumps(body)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout

    def server_output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()


class Announcement(Base):
    """The in-process stack, resolved from the other namespace."""

    def test_announced_resolved_and_withdrawn(self):
        label = f"vt{os.getpid()}"
        client = self.browser()
        srv = self.server(label + ".example.org")  # the instance is the first label
        name = f"{label}.{TYPE}"
        got = client.expect(lambda e: e.get("event") == "resolved" and e["name"] == name, 20, "resolution")
        self.assertEqual(got["port"], self.port)
        self.assertEqual(got["txt"], TXT)
        self.assertIn(self.pair.addr_a, got["addresses"])
        self.assertEqual(got["health"], 200, "the resolved address and port serve the API")

        self.assertEqual(self.pair.stop(srv, signal.SIGTERM), 0, self.server_output())
        client.expect(lambda e: e.get("event") == "removed" and e["name"] == name, 10, "withdrawal")
        self.assertNotIn("Bonjour announcement failed", self.server_output())

    def test_follows_port_and_switch_changes(self):
        label = f"vt{os.getpid()}s"
        client = self.browser()
        srv = self.server(label, port_option=False)
        name = f"{label}.{TYPE}"
        client.expect(lambda e: e.get("event") == "resolved" and e["name"] == name, 20, "resolution")

        # A new port: the old announcement is withdrawn, a new one made.
        new_port = self.port + 1
        self.assertIn(f'"port":{new_port}', self.post_settings({"port": new_port}))
        got = client.resolve_until(name, lambda e: e.get("port") == new_port, 20, "the new port")
        self.assertEqual((got["txt"], got["health"]), (TXT, 200))

        # Switched off while the server runs on.
        self.port = new_port
        self.post_settings({"bonjour": False})
        client.expect(lambda e: e.get("event") == "removed" and e["name"] == name, 10, "withdrawal")
        self.assertIsNone(srv.poll())
        self.netns.wait_http(self.pair, "a", f"http://127.0.0.1:{self.port}/health", timeout=5, proc=srv)
        self.assertNotIn("Bonjour announcement failed", self.server_output())

    def test_taken_name_gets_the_alternative(self):
        label = f"vt{os.getpid()}c"
        client = self.browser("--register", label, self.pair.addr_b)
        self.assertIn({"event": "registered", "name": f"{label}.{TYPE}"}, client.seen)
        self.server(label)
        got = client.expect(lambda e: e.get("event") == "resolved" and e.get("port") == self.port, 30,
                            "the server's resolution")
        self.assertEqual(got["name"], f"{label} #2.{TYPE}")
        self.assertEqual(got["txt"], TXT)
        self.assertNotIn("Bonjour announcement failed", self.server_output())


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class DaemonAnnouncement(Base):
    """A daemon on the system bus gets the service; a private bus with a
    stand-in daemon (tests/fixtures/avahi_bus_fake.py) records what it is asked.
    The server still runs in namespace a, so a fallback could not leak."""

    def setUp(self):
        super().setUp()
        missing = [m for m in ("dbus", "gi") if not self._importable(m)]
        if not shutil.which("dbus-daemon") or missing:
            self.skipTest("needs dbus-daemon, python3-dbus and python3-gi")
        conf = os.path.join(self.data, "bus.conf")
        sock = os.path.join(self.data, "bus")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(path=sock))
        self.bus = "unix:path=" + sock
        p = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._end, p)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)

    @staticmethod
    def _importable(module):
        return subprocess.run(["/usr/bin/python3", "-c", f"import {module}"], capture_output=True).returncode == 0

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.terminate()
        p.wait(10)
        for stream in (p.stdout, p.stderr):
            if stream:
                stream.close()

    def fake(self, *args):
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests", "fixtures", "avahi_bus_fake.py"), self.bus,
                              *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self._end, p)
        lines = Lines(p)
        lines.expect(lambda e: e.get("ready"), 20, "daemon stand-in start")
        return lines

    def no_stack_in_a(self):
        out = self.pair.run("a", ["ss", "-H", "-uln"], stdout=subprocess.PIPE).stdout
        self.assertNotIn(":5353", out, "an in-process mDNS stack was started as well")

    def test_registered_renamed_and_freed(self):
        label = f"vt{os.getpid()}d"
        daemon = self.fake("--collide-once")
        srv = self.server(label, bus=self.bus)
        first = daemon.expect(lambda e: e.get("call") == "AddService", 20, "AddService")
        self.assertEqual((first["name"], first["type"], first["domain"], first["port"], first["txt"]),
                         (label, "_vantro._tcp", "local.", self.port, TXT))
        self.assertEqual((first["iface"], first["proto"], first["host"]), (-1, -1, ""), "all interfaces")
        daemon.expect(lambda e: e.get("call") == "Commit", 10, "Commit")
        # The daemon reports a collision: the same group is refilled under the next name.
        again = daemon.expect(lambda e: e.get("call") == "AddService", 10, "AddService after the collision")
        self.assertEqual((again["name"], again["group"], again["txt"]), (f"{label} #2", first["group"], TXT))
        daemon.expect(lambda e: e.get("call") == "Commit", 10, "second Commit")
        self.no_stack_in_a()

        self.assertEqual(self.pair.stop(srv, signal.SIGTERM), 0, self.server_output())
        # The client hangs up; the daemon drops the client's groups with it.
        gone = daemon.expect(lambda e: e.get("call") in ("ClientGone", "Free"), 10, "withdrawal")
        if gone["call"] == "ClientGone":
            self.assertIn(first["group"], gone["groups"])
        else:
            self.assertEqual(gone["group"], first["group"])
        self.assertNotIn("Bonjour announcement failed", self.server_output())

    def test_refusal_is_reported_without_fallback(self):
        daemon = self.fake("--refuse")
        srv = self.server(f"vt{os.getpid()}r", bus=self.bus)
        daemon.expect(lambda e: e.get("call") == "AddService", 20, "AddService")
        deadline = time.monotonic() + 10
        while "Bonjour announcement failed" not in self.server_output() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("Bonjour announcement failed: Invalid service name", self.server_output())
        self.no_stack_in_a()
        self.assertEqual(self.pair.stop(srv, signal.SIGTERM), 0, self.server_output())


if __name__ == "__main__":
    if sys.argv[1:2] == ["--browse"]:
        browse_main(sys.argv[2:])
        sys.exit(0)
    import netns
    netns.require()
    unittest.main(verbosity=2)
