#!/usr/bin/python3
"""The real binary from start to stop: first start, summary lines, settings
file, hand-over to a running instance, a port held by another program,
signals, start-up errors and -version."""

import http.server
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from server import FixedJSONHandler, free_port  # noqa: E402

BIN = os.environ.get("VANTRO_BIN", "")
VERSION = "1.2.4"
NO_SOURCES = "No sources are on. Turn on Roon, Plex or MPD in the settings."
# Only loopback requests; a proxy from the environment must never see them.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def child_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VANTRO_") and "proxy" not in k.lower()
           and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(extra)
    return env


def health(port):
    try:
        with OPENER.open("http://127.0.0.1:%d/health" % port, timeout=1) as r:
            return json.loads(r.read().decode())
    except Exception:
        return None


class Server:
    """One run of the binary with its own data folder and port."""

    def __init__(self, data, port, args=(), env=None, cwd=None, roon=False):
        cmd = [BIN]
        if data is not None:
            cmd += ["-data", data]
        if port is not None:
            cmd += ["-port", str(port)]
        if not roon:
            cmd += ["-no-roon"]
        cmd += ["-no-bonjour"] + list(args)
        self.port = port
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env or child_env(), cwd=cwd)
        self.out = self.err = ""

    def wait_healthy(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                code, out, err = self.finish()
                raise AssertionError("server ended early (status %s): %s%s" % (code, out, err))
            doc = health(self.port)
            if doc is not None:
                return doc
            time.sleep(0.05)
        raise AssertionError("no /health within %d s" % timeout)

    def finish(self, sig=None, timeout=15):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("server did not end within %d s" % timeout)
        self.out, self.err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        return self.proc.returncode, self.out, self.err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantro-e2e-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        self.tmp.cleanup()

    def start(self, *args, **kw):
        s = Server(*args, **kw)
        self.servers.append(s)
        return s

    def folder(self, name):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


DEFAULT_FILE = {
    "config_version": 2, "port": 8765, "paused_timeout": 300, "preferred_source": "recent",
    "bonjour": True,
    "roon": {"enabled": True, "core": "", "zone": ""},
    "plex": {"enabled": False, "server": "", "token": "", "player": ""},
    "mpd": {"server": "", "password": ""},
}


class FirstStartAndStop(Base):
    def check_summary(self, out, data, port, created):
        lines = out.split("\n")
        self.assertRegex(lines[0], r"^Vantro Server %s \u00b7 \S+$" % re.escape(VERSION))
        self.assertEqual(lines[1], "")
        path = os.path.join(data, "config.json")
        self.assertEqual(lines[2], "Settings: " + path + (" (created)" if created else ""))
        self.assertEqual(lines[3], NO_SOURCES)
        m = re.fullmatch(r"Feed URL: (http://[^/\s]+:%d)/now" % port, lines[4])
        self.assertIsNotNone(m, lines[4])
        base = m.group(1)
        self.assertEqual(lines[5], "Display:  %s/display" % base)
        self.assertEqual(lines[6], "Settings: %s/settings" % base)
        self.assertEqual(lines[7], "", "no Roon line when Roon is off")

    def test_first_start_then_signals_stop_cleanly(self):
        data = self.folder("data")
        port = free_port()
        for n, sig in enumerate((signal.SIGTERM, signal.SIGINT)):
            with self.subTest(signal=sig.name):
                s = self.start(data, port)
                doc = s.wait_healthy()
                self.assertEqual(doc.get("app"), "Vantro Server")
                code, out, err = s.finish(sig)
                self.assertEqual(code, 0, err)
                self.check_summary(out, data, port, created=(n == 0))

                path = os.path.join(data, "config.json")
                mode = stat.S_IMODE(os.stat(path).st_mode)
                self.assertEqual(mode, 0o600)
                text = self.read(path).decode()
                self.assertTrue(text.endswith("}\n"))
                self.assertIn('\n  "roon": {\n    "enabled": true,\n', text)
                # The file holds the defaults: the port option of this run is not in it.
                self.assertEqual(json.loads(text), DEFAULT_FILE)

                log = self.read(os.path.join(data, "vantro-server.log")).decode()
                runs = log.split("\n--- ")
                self.assertEqual(len(runs), n + 2, log)
                self.assertEqual(runs[0], "")
                run = runs[-1]
                self.assertRegex(run, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\nVantro Server ")
                self.assertIn("\n" + NO_SOURCES + "\n", run)
                self.assertRegex(run, r"\n\d\d:\d\d:\d\d Stopping\n")
                self.assertRegex(out, r"(?m)^\d\d:\d\d:\d\d Stopping$")

    def test_empty_data_means_current_folder(self):
        cwd = self.folder("cwd")
        port = free_port()
        s = self.start(None, port, args=["-data="], cwd=cwd)
        s.wait_healthy()
        code, out, err = s.finish(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("\nSettings: config.json (created)\n", out)
        self.assertTrue(os.path.exists(os.path.join(cwd, "config.json")))
        self.assertTrue(os.path.exists(os.path.join(cwd, "vantro-server.log")))

    def test_unwritable_folder_runs_on_defaults_without_a_log(self):
        # Nothing can be created under /proc, yet reading there reports "no such file".
        data = "/proc/vantro-e2e-%d/data" % os.getpid()
        port = free_port()
        s = self.start(data, port)
        s.wait_healthy()
        code, out, err = s.finish(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("\nSettings: defaults (could not write %s/config.json)\n" % data, out)
        self.assertIn("\n" + NO_SOURCES + "\n", out)
        # Without a log file, log lines stay on standard error.
        self.assertRegex(err, r"(?m)^\d\d:\d\d:\d\d Stopping$")
        self.assertNotIn("Stopping", out)

    def test_plex_from_environment_is_on_but_not_written(self):
        data = self.folder("data")
        port = free_port()
        closed = free_port()  # nothing listens there; polls fail on loopback
        env = child_env(VANTRO_PLEX_SERVER="127.0.0.1:%d" % closed, VANTRO_PLEX_TOKEN="tok-from-env")
        s = self.start(data, port, env=env)
        s.wait_healthy()
        code, out, err = s.finish(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("\nSources: plex\nFeed URL: ", out)
        self.assertNotIn(NO_SOURCES, out)
        saved = json.loads(self.read(os.path.join(data, "config.json")))
        self.assertEqual(saved, DEFAULT_FILE)


class SecondInstance(Base):
    def test_second_instance_hands_over(self):
        port = free_port()
        first = self.start(self.folder("first"), port)
        first.wait_healthy()

        data = self.folder("second")
        second = self.start(data, port)
        code, out, err = second.finish(timeout=20)
        self.assertEqual(code, 0, err)
        log = self.read(os.path.join(data, "vantro-server.log")).decode()
        self.assertIn("\nVantro Server %s \u00b7 " % VERSION, log)
        self.assertIn("\nSettings: %s (created)\n" % os.path.join(data, "config.json"), log)
        self.assertNotIn("Sources:", log)
        self.assertNotIn(NO_SOURCES, log)
        self.assertNotIn("Stopping", log)
        self.assertNotIn("Sources:", out)

        self.assertIsNotNone(health(port), "the first instance keeps serving")
        code, _, err = first.finish(signal.SIGTERM)
        self.assertEqual(code, 0, err)


class PortHeldByAnotherProgram(Base):
    def holder_socket(self, host, port):
        s = socket.socket()
        s.bind((host, port))
        s.listen(8)  # never accepts, never answers
        self.addCleanup(s.close)

    def holder_http(self, body, port):
        handler = type("H", (FixedJSONHandler,), {"body": body})
        srv = http.server.HTTPServer(("127.0.0.1", port), handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)

    def test_start_fails_when_port_is_held(self):
        cases = [
            ("silent socket on loopback", lambda p: self.holder_socket("127.0.0.1", p)),
            ("silent socket on every address", lambda p: self.holder_socket("0.0.0.0", p)),
            ("HTTP answer naming another app",
             lambda p: self.holder_http(b'{"app":"vantro server"}', p)),
            ("HTTP answer that is not JSON", lambda p: self.holder_http(b"<html>", p)),
        ]
        for name, hold in cases:
            with self.subTest(name):
                port = free_port()
                hold(port)
                data = self.folder(name.replace(" ", "-"))
                s = self.start(data, port)
                code, out, err = s.finish(timeout=20)
                self.assertEqual(code, 1, out + err)
                want = r"Error: Port %d could not be opened \(.+\)\. Is Vantro already running\?" % port
                # The log is open by now: the error line reaches the log file and standard output.
                line = r"(?m)^\d\d:\d\d:\d\d " + want + "$"
                self.assertRegex(out, line)
                log = self.read(os.path.join(data, "vantro-server.log")).decode()
                self.assertRegex(log, line)
                self.assertNotIn("Sources:", out)
                self.assertNotIn("Stopping", out)


class StartupErrors(Base):
    def test_bad_settings_end_startup_and_leave_the_file(self):
        valid = json.dumps({"config_version": 2, "port": 9000}, indent=2) + "\n"
        cases = [
            # name, file text, extra args, extra env, stderr pattern (PATH = file path)
            ("malformed file", '{"port": 9000,', [], {}, r"Error: PATH: .+"),
            ("wrong member type", '{"port": "9000"}', [], {}, r"Error: PATH: .*port.*"),
            ("port option out of range", valid, ["-port", "70000"], {}, r"Error: invalid port 70000"),
            ("port variable zero", valid, [], {"VANTRO_PORT": "0"}, r"Error: invalid port 0"),
            ("unknown option", valid, ["-bogus"], {}, r"Error: .*-bogus.*"),
            # A locked value that every settings change would then trip over.
            ("prefer option", valid, ["-prefer", "xyz"], {},
             r"Error: -prefer: preferred source must be recent, roon, plex or mpd"),
            ("prefer variable", valid, [], {"VANTRO_PREFER": "xyz"},
             r"Error: VANTRO_PREFER: preferred source must be recent, roon, plex or mpd"),
            ("option wins and is named", valid, ["-prefer", "xyz"], {"VANTRO_PREFER": "roon"},
             r"Error: -prefer: preferred source must be recent, roon, plex or mpd"),
            ("negative paused time", valid, [], {"VANTRO_PAUSED_TIMEOUT": "-5"},
             r"Error: VANTRO_PAUSED_TIMEOUT: the paused time can't be negative"),
            ("Roon Core option", valid, ["-roon-core", "not a host"], {}, r"Error: -roon-core: Roon Core: .+"),
            ("Plex server variable", valid, [], {"VANTRO_PLEX_SERVER": "ftp://nas"},
             r"Error: VANTRO_PLEX_SERVER: Plex server: use http:// or https://"),
        ]
        for name, text, args, env, pattern in cases:
            with self.subTest(name):
                data = self.folder(name.replace(" ", "-"))
                path = os.path.join(data, "config.json")
                with open(path, "w") as f:
                    f.write(text)
                before = os.stat(path)
                s = self.start(data, None, args=args, env=child_env(**env))
                code, out, err = s.finish()
                self.assertEqual(code, 1, out + err)
                want = pattern.replace("PATH", re.escape(path))
                self.assertRegex(err, r"(?m)^\d\d:\d\d:\d\d " + want + "$")
                self.assertEqual(self.read(path).decode(), text)
                self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
                self.assertEqual(sorted(os.listdir(data)), ["config.json"], "no log is opened")
                self.assertEqual(out, "")

    def test_unknown_option_prints_usage(self):
        data = self.folder("d")
        s = self.start(data, free_port(), args=["-bogus"])
        code, out, err = s.finish()
        self.assertEqual(code, 1)
        self.assertIn("vantro-server", err)
        for opt in ("-data", "-port", "-paused-timeout", "-prefer", "-no-bonjour", "-no-roon",
                    "-roon-core", "-roon-zone", "-plex-server", "-plex-token", "-plex-player", "-version"):
            self.assertIn(opt, err)
        self.assertEqual(os.listdir(data), [])

    def test_version(self):
        data = self.folder("d")
        s = self.start(data, None, args=["-version"])
        code, out, err = s.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "Vantro Server %s\n" % VERSION)
        self.assertEqual(err, "")
        self.assertEqual(os.listdir(data), [], "nothing is read or written")


if __name__ == "__main__":
    if not BIN:
        print("VANTRO_BIN is not set", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
