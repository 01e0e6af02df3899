#!/usr/bin/python3
"""Start-up under faults the program meets in the wild: a data file that is a
FIFO, a link to a device or far too large; standard descriptors closed by the
starting process; and a port held by a program whose /health answer names this
program and goes on with more data.
"""
import http.server
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import BIN, FixedJSONHandler, Server, free_port  # noqa: E402

SANITIZED = bool(os.environ.get("VANTRO_SANITIZED"))
# A run that reads a device without end, or waits on a FIFO, is cut short here.
START_TIMEOUT = 30


class Launch(Server):
    """The shared launcher, with a function run in the child before the binary
    starts (to close descriptors or cap memory)."""

    def __init__(self, preexec=None, **kw):
        super().__init__(**kw)
        self.preexec = preexec

    def start(self, wait=True):
        self.stdout_path = os.path.join(self.console_dir, "stdout.txt")
        self.stderr_path = os.path.join(self.console_dir, "stderr.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([BIN] + self.args, env=self.env, stdout=out, stderr=err,
                                         preexec_fn=self.preexec)
        if wait:
            self.wait_ready(timeout=START_TIMEOUT)
        return self

    def ended(self, timeout=START_TIMEOUT):
        """The exit status, or a failure when the process is still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("still running after %d s; stderr: %s" % (timeout, self.stderr()[-2000:]))


def cap_memory():
    # Today's fault reads /dev/zero into memory without end; a cap ends it as a
    # crash instead of taking the machine's memory. Sanitizers reserve far more.
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


class Base(unittest.TestCase):
    def setUp(self):
        warnings.filterwarnings("ignore", category=ResourceWarning)
        self.tmp = tempfile.TemporaryDirectory(prefix="vantro-start-faults-")

    def tearDown(self):
        self.tmp.cleanup()

    def folder(self, name):
        path = os.path.join(self.tmp.name, re.sub(r"\W+", "-", name))
        os.makedirs(path)
        return path

    def launch(self, data, **kw):
        srv = Launch(data=data, console_dir=self.folder(os.path.basename(data) + "-console"), **kw)
        self.addCleanup(srv.__exit__, None, None, None)
        return srv


def fifo(path):
    os.mkfifo(path, 0o600)


def dev_zero(path):
    os.symlink("/dev/zero", path)


def too_large(path):
    with open(path, "w") as f:
        f.write('{"plex": {"player": "%s"}}' % ("x" * (1 << 20)))


class DataFiles(Base):
    def test_config_that_is_no_small_regular_file_ends_startup_with_its_reason(self):
        cases = [
            ("a FIFO", fifo, "not a regular file"),
            ("a link to /dev/zero", dev_zero, "not a regular file"),
            ("over 1 MiB", too_large, "larger than 1048576 bytes"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                data = self.folder(name)
                path = os.path.join(data, "config.json")
                make(path)
                srv = self.launch(data, preexec=cap_memory)
                srv.start(wait=False)
                self.assertEqual(srv.ended(), 1, srv.stderr())
                self.assertRegex(srv.stderr(), r"(?m)^\d\d:\d\d:\d\d Error: read %s: %s$"
                                 % (re.escape(path), re.escape(reason)))
                self.assertEqual(sorted(os.listdir(data)), ["config.json"], "nothing is written")

    def test_history_that_is_a_fifo_is_passed_over(self):
        data = self.folder("history")
        fifo(os.path.join(data, "history.json"))
        srv = self.launch(data)
        srv.start()
        self.assertEqual(srv.get_json("/history")[0], 200)
        self.assertEqual(srv.stop(), 0)


def close_fds(*fds):
    def run():
        for fd in fds:
            os.close(fd)
    return run


class ClosedStandardDescriptors(Base):
    def test_every_line_reaches_the_log_once(self):
        for fds in ((1,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=fds):
                data = self.folder("closed-%s" % "-".join(map(str, fds)))
                srv = self.launch(data, preexec=close_fds(*fds))
                srv.start()
                self.assertEqual(srv.get_json("/now")[0], 200)
                # What the process holds at 0, 1 and 2 is /dev/null where the
                # starter left nothing: never the log, never an event loop descriptor.
                for fd in fds:
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (srv.pid, fd)), "/dev/null", fd)
                self.assertEqual(srv.stop(), 0)

                log = srv.log()
                run = log.split("\n--- ")[-1]
                for line in ("Vantro Server 1.2.4 ", "Settings: /", "No sources are on.", "Feed URL: ",
                             "Display:  ", "Settings: http://"):
                    self.assertEqual(len(re.findall(r"(?m)^" + re.escape(line), run)), 1, (line, log))
                self.assertEqual(len(re.findall(r"(?m)^\d\d:\d\d:\d\d Stopping$", run)), 1, log)
                self.assertEqual(log.count("\n--- "), 1, log)



class RunningInstanceCheck(Base):
    def hold(self, port, body):
        handler = type("H", (FixedJSONHandler,), {"body": body})
        srv = http.server.HTTPServer(("127.0.0.1", port), handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)

    def test_the_first_json_value_of_health_decides(self):
        handover, fatal = 0, 1
        cases = [
            ("more data after the object", b'{"app":"Vantro Server"}{"app":"other"}', handover),
            ("a line of text after it", b'{"app":"Vantro Server","version":"1.2.4"}\n<html>oops</html>', handover),
            ("the member name in capitals", b'{"APP":"Vantro Server"} ', handover),
            ("nested values before it", b'{"x":{"app":"no","y":[{"app":"no"}]},"app":"Vantro Server"}]]', handover),
            ("the object cut short", b'{"app":"Vantro Server","version":', fatal),
            ("a list first", b'["app","Vantro Server"]{"app":"Vantro Server"}', fatal),
            ("the name only in a nested object", b'{"x":{"app":"Vantro Server"}}', fatal),
            ("a text first", b'"Vantro Server"', fatal),
        ]
        for name, body, want in cases:
            with self.subTest(name):
                port = free_port()
                self.hold(port, body)
                srv = self.launch(self.folder(name), port=port)
                srv.start(wait=False)
                self.assertEqual(srv.ended(), want, srv.stdout() + srv.stderr())
                self.assertNotIn("Sources:", srv.stdout())
                if want == fatal:
                    self.assertIn("Is Vantro already running?", srv.stdout())


if __name__ == "__main__":
    if not os.path.exists(BIN):
        print("VANTRO_BIN is not set or missing", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
