#!/usr/bin/python3
"""The desktop side of the real server on Linux, without a tray.

A fake xdg-open on PATH records what the server asks the desktop to open; the
real one is never reached. Covers: the first start opens the settings page
once (and only in a desktop session), SIGTERM and SIGINT end the program like
Quit, a second copy on the same port opens the first one's settings page and
ends with 0, and a port held by another program ends the start through the
fatal path with status 1.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from server import free_port  # noqa: E402

BIN = os.environ.get("VANTRO_BIN", "")


class Server:
    def __init__(self, data, port, env, name):
        self.out = open(os.path.join(os.path.dirname(data), name + ".out"), "w+b")
        self.proc = subprocess.Popen(
            [BIN, "-data", data, "-port", str(port), "-no-bonjour", "-no-roon"],
            env=env, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        self.out.flush()
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.out.close()


def wait_health(port, proc, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise AssertionError("server ended early with %s" % proc.returncode)
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("no /health on port %d" % port)


class DesktopOnLinux(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("VANTRO_BIN is not set")
        self.tmp = tempfile.TemporaryDirectory(prefix="vantro-tray-")
        self.bin = os.path.join(self.tmp.name, "bin")
        os.mkdir(self.bin)
        self.opened = os.path.join(self.tmp.name, "opened")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.opened)
        os.chmod(opener, 0o755)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        self.tmp.cleanup()

    def env(self, desktop=True):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VANTRO_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["PATH"] = self.bin + ":/usr/bin:/bin"
        if desktop:
            env["DISPLAY"] = ":99"
        return env

    def start(self, data, port, env, name="server"):
        s = Server(data, port, env, name)
        self.servers.append(s)
        return s

    def opened_lines(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def wait_opened(self, count, timeout=10):
        end = time.time() + timeout
        while time.time() < end and len(self.opened_lines()) < count:
            time.sleep(0.1)
        return self.opened_lines()

    def stop(self, server, sig):
        server.proc.send_signal(sig)
        self.assertEqual(server.proc.wait(15), 0)
        self.assertRegex(server.output(), r"\d\d:\d\d:\d\d Stopping\n")

    def test_first_start_opens_settings_once_then_signals_stop(self):
        data = os.path.join(self.tmp.name, "data")
        port = free_port()
        s = self.start(data, port, self.env())
        wait_health(port, s.proc)
        lines = self.wait_opened(1)
        time.sleep(4.5)  # two status refreshes later it has not opened again
        lines = self.opened_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^http://[^/]+:%d/settings$" % port)
        self.stop(s, signal.SIGTERM)

        # Not a first start any more: nothing is opened; SIGINT stops it too.
        s = self.start(data, port, self.env(), "again")
        wait_health(port, s.proc)
        time.sleep(2.5)
        self.assertEqual(len(self.opened_lines()), 1)

        # A second copy on the same port hands over and ends with 0.
        second = self.start(data, port, self.env(), "second")
        self.assertEqual(second.proc.wait(20), 0)
        lines = self.wait_opened(2)
        self.assertEqual(lines[1:], ["http://localhost:%d/settings" % port])
        self.assertNotIn("Stopping", second.output())
        self.stop(s, signal.SIGINT)

    def test_no_desktop_session_opens_nothing(self):
        data = os.path.join(self.tmp.name, "data")
        port = free_port()
        s = self.start(data, port, self.env(desktop=False))
        wait_health(port, s.proc)
        time.sleep(2.5)
        self.assertEqual(self.opened_lines(), [])
        self.stop(s, signal.SIGTERM)

    def test_port_of_another_program_is_fatal(self):
        data = os.path.join(self.tmp.name, "data")
        with socket.socket() as held:
            held.bind(("0.0.0.0", 0))
            held.listen(1)
            port = held.getsockname()[1]
            s = self.start(data, port, self.env())
            self.assertEqual(s.proc.wait(20), 1)
        out = s.output()
        self.assertRegex(out, r"\d\d:\d\d:\d\d Error: Port %d could not be opened \(.+\)\. "
                              r"Is Vantro already running\?\n" % port)
        self.assertNotIn("Stopping", out)
        self.assertEqual(self.opened_lines(), [], "no settings page after a failed start")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
