# needs: ip
"""Private network namespaces for tests that multicast or broadcast.

Two namespaces, "a" and "b", joined by a veth pair: 10.77.X.1/24 in a and
10.77.X.2/24 in b, loopback up in both, and a multicast route on the veth so
that group sends need no default route. Nothing in them reaches the machine's
own interfaces. Everything made here (namespaces, processes started in them)
is removed on exit, also when the test fails or is interrupted.

    import sys; sys.path.insert(0, os.path.join(SRC, "tests", "support"))
    import netns
    netns.require()                     # prints "skipped: ..." and exits 0 without root / ip netns
    with netns.Pair() as pair:
        srv = pair.popen("a", [binary, ...], stdout=subprocess.PIPE)
        pair.run("b", ["/usr/bin/python3", "-c", "..."], check=True)
        netns.wait_http(pair, "b", f"http://{pair.addr_a}:{port}/health")
        lonely = pair.add_namespace()   # a third namespace with loopback only
"""

import atexit
import os
import random
import shutil
import signal
import subprocess
import sys
import time

_live = []  # every Pair that is not closed yet, for atexit and signals
_counter = 0


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=check)


def unavailable_reason():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not shutil.which("ip"):
        return "the ip command (iproute2) is missing"
    probe = f"vt{os.getpid()}probe"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "ip netns add failed: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


def require():
    """Ends the test with status 0 and a "skipped:" line when namespaces are not available."""
    reason = unavailable_reason()
    if reason:
        print("skipped: " + reason, flush=True)
        sys.exit(0)


def _cleanup_all():
    for pair in list(_live):
        pair.close()


def _on_signal(signum, frame):
    _cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_cleanup_all)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    if signal.getsignal(_sig) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_sig, _on_signal)


class Pair:
    """Two namespaces joined by a veth pair; use as a context manager."""

    def __init__(self):
        global _counter
        _counter += 1
        tag = f"vt{os.getpid()}{'' if _counter == 1 else _counter}"
        self.a = tag + "a"
        self.b = tag + "b"
        self.subnet = random.Random(os.getpid() * 7919 + _counter + time.time_ns()).randrange(1, 255)
        self.addr_a = f"10.77.{self.subnet}.1"
        self.addr_b = f"10.77.{self.subnet}.2"
        self.broadcast = f"10.77.{self.subnet}.255"
        self.iface = "vt0"  # the veth end's name, the same inside both namespaces
        self._namespaces = []
        self._procs = []
        self._closed = False
        _live.append(self)
        try:
            self._setup()
        except BaseException:
            self.close()
            raise

    def _add(self, name):
        _ip("netns", "add", name)
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _setup(self):
        self._add(self.a)
        self._add(self.b)
        _ip("link", "add", self.iface, "netns", self.a, "type", "veth", "peer", "name", self.iface, "netns", self.b)
        for ns, addr in ((self.a, self.addr_a), (self.b, self.addr_b)):
            _ip("-n", ns, "addr", "add", f"{addr}/24", "brd", "+", "dev", self.iface)
            _ip("-n", ns, "link", "set", self.iface, "up")
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", self.iface)
        self._wait_link()

    def _wait_link(self):
        # A veth end carries traffic once both ends are up; IPv6 duplicate
        # address detection is not waited for (the tests use IPv4).
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            states = [_ip("-n", ns, "-o", "link", "show", self.iface).stdout for ns in (self.a, self.b)]
            if all("LOWER_UP" in s for s in states):
                return
            time.sleep(0.05)
        raise RuntimeError("veth link did not come up")

    def name(self, ns):
        """The system name of "a" or "b" (or of a namespace from add_namespace)."""
        return {"a": self.a, "b": self.b}.get(ns, ns)

    def add_namespace(self):
        """A further namespace with loopback only (no LAN at all); removed with the pair."""
        name = f"{self.a[:-1]}n{len(self._namespaces)}"
        self._add(name)
        return name

    def command(self, ns, argv):
        """argv prefixed so that it runs inside namespace ns."""
        return ["ip", "netns", "exec", self.name(ns), *argv]

    def run(self, ns, argv, **kw):
        """subprocess.run inside ns (text output by default)."""
        kw.setdefault("text", True)
        return subprocess.run(self.command(ns, argv), **kw)

    def popen(self, ns, argv, **kw):
        """subprocess.Popen inside ns; the process is killed when the pair closes."""
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(self.command(ns, argv), **kw)
        self._procs.append(p)
        return p

    @staticmethod
    def stop(p, sig=signal.SIGTERM, timeout=10):
        """Sends sig to a process from popen and waits; kills it when it lingers. Returns its status."""
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)  # ip netns exec execs the command, so this is the program itself
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in self._procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    p.kill()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        for ns in reversed(self._namespaces):
            _ip("netns", "del", ns, check=False)  # takes the veth ends with it
        self._namespaces = []
        if self in _live:
            _live.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_http(pair, ns, url, timeout=20, proc=None):
    """Polls url from inside ns until it answers 200; raises on time-out or when proc ends first."""
    probe = (
        "import sys, urllib.request\n"
        "try:\n"
        "    sys.exit(0 if urllib.request.urlopen(sys.argv[1], timeout=2).status == 200 else 1)\n"
        "except Exception:\n"
        "    sys.exit(1)\n"
    )
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with status {proc.returncode} before {url} answered")
        if pair.run(ns, ["/usr/bin/python3", "-c", probe, url]).returncode == 0:
            return
        time.sleep(0.2)
    raise RuntimeError(f"{url} did not answer within {timeout} s")
