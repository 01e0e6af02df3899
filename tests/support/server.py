"""Starts the real vantro-server for a test and talks to it over loopback.

    with Server(args=["-prefer", "plex"], env={"VANTRO_PLEX": "1"}) as srv:
        status, headers, body = srv.get("/now")

The server gets a fresh data folder, a free port, no Roon and no LAN
announcement unless the test passes its own arguments for them; it is killed
when the block ends, whatever happens.
"""
import http.client
import http.server
import json
import os
import shutil
import signal
import random
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("VANTRO_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "vantro-server")


def free_port():
    """A free port below the ephemeral range. A port the system hands out
    for binding to 0 is one it also hands out to client sockets: a test
    running beside one that opens thousands of connections could find its
    server's port taken between choosing and listening."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    if low > 2048:
        for _ in range(200):
            port = random.randrange(max(1024, low - 12000), low)
            try:
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_kb(pid):
    """(VmRSS, VmHWM) of a process, in kB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


class Server:
    def __init__(self, args=None, env=None, roon=False, bonjour=False, data=None, port=None, console_dir=None):
        self.port = port or free_port()
        self._own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="vantro-e2e-")
        self.args = ["-port", str(self.port), "-data", self.data]
        if not roon:
            self.args.append("-no-roon")
        if not bonjour:
            self.args.append("-no-bonjour")
        self.args += list(args or [])
        self.env = dict(os.environ)
        # A first start opens the settings page where a desktop exists, and a
        # proxy must never carry loopback traffic off the machine.
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(k, None)
        self.env.update(env or {})
        # Where the console output goes (appended, so restarts keep it): the data
        # folder unless a test keeps that folder for what the server writes itself.
        self.console_dir = console_dir or self.data
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self, wait=True):
        self.stdout_path = os.path.join(self.console_dir, "stdout.txt")
        self.stderr_path = os.path.join(self.console_dir, "stderr.txt")
        mode = "wb" if self.console_dir == self.data else "ab"
        with open(self.stdout_path, mode) as out, open(self.stderr_path, mode) as err:
            self.proc = subprocess.Popen([BIN] + self.args, env=self.env, stdout=out, stderr=err)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server ended with {self.proc.returncode}: {self.stderr()}")
            try:
                status, _, _ = self.get("/health", timeout=0.5)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("server did not answer /health in time")

    def request(self, method, path, body=None, headers=None, timeout=5, port=None):
        c = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def get_json(self, path, **kw):
        status, _, body = self.get(path, **kw)
        return status, json.loads(body)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def kill(self):
        """Ends the process at once, as a crash or a power cut would."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(os.path.join(self.data, "vantro-server.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._own_data:
            shutil.rmtree(self.data, ignore_errors=True)



class FixedJSONHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with `body` as JSON and logs nothing: a stand-in for
    another program on a port (subclass it with the body to give)."""
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def poll(fn, ok, timeout=10, what="condition", interval=0.02):
    """Calls fn until ok(result) holds; returns that result or fails the test."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if ok(last):
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}; last: {last!r}")
