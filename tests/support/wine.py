# needs: /usr/lib/wine/wine64
"""Windows programs under Wine for the tests: a Wine prefix of the test's own,
with nothing of the host's settings, removed with everything Wine left."""
import glob
import http.client
import json
import os
import shutil
import subprocess
import time


class Wine:
    """A Wine prefix of the test's own, removed with everything Wine left."""

    def __init__(self, tmp):
        self.wine = "/usr/lib/wine/wine64"
        if not os.access(self.wine, os.X_OK):
            self.wine = shutil.which("wine64")
        if not self.wine:
            raise RuntimeError("wine64 is missing (Debian package wine64)")
        self.wineserver = os.path.join(os.path.dirname(os.path.realpath(self.wine)), "wineserver")
        self.prefix = os.path.join(tmp, "wine")
        self.env = dict(os.environ)
        # Nothing of the host's settings reaches the program: no display (a
        # first start would open the settings page), no proxy, no data folder
        # or platform name of the caller.
        for k in list(self.env):
            if k.startswith("VANTRO_") or k.lower().endswith("_proxy") or k in ("DISPLAY", "WAYLAND_DISPLAY"):
                del self.env[k]
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            # No .NET or HTML installers offered; no browser opened for the
            # settings page, no menu entries written.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winebrowser.exe,winemenubuilder.exe=d",
            # Wine keeps a Windows name as a Unix one in the locale's
            # encoding: under no UTF-8 locale (a bare container sets none) a
            # name beyond ASCII cannot be made.
            "LC_ALL": "C.UTF-8",
        })

    def stop(self):
        """Ends every Windows process of the prefix (there is no signal to send)."""
        if os.path.isdir(self.prefix) and os.access(self.wineserver, os.X_OK):
            subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True)
            subprocess.run([self.wineserver, "-w"], env=self.env, capture_output=True)

    def cleanup(self):
        if not os.path.isdir(self.prefix):
            return
        st = os.stat(self.prefix)
        server_dir = "server-%x-%x" % (st.st_dev, st.st_ino)
        self.stop()
        # Debian's Wine keeps the server's socket in /tmp/wine-*/server-<dev>-<inode>
        # of the prefix; that one is ours to remove once the server is gone.
        for d in glob.glob(f"/tmp/wine-*/{server_dir}"):
            shutil.rmtree(d, ignore_errors=True)
            try:
                os.rmdir(os.path.dirname(d))
            except OSError:
                pass


def get(port, path, timeout=2):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def windows_path(path):
    """The Windows name of a host path: Wine shows the host's root as drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineProgram:
    """One run of a Windows program in a Wine prefix, its standard output and
    error appended to one file. kill() ends it at once, as a crash would:
    SIGKILL to the wine64 process takes the Windows process with it."""

    def __init__(self, wine, exe, args, output, env=None):
        self.wine = wine
        self.cmd = [wine.wine, exe] + list(args)
        self.output_path = output
        self.env = dict(wine.env)
        self.env.update(env or {})
        self.proc = None
        self._start_offset = 0

    def start(self):
        self._start_offset = os.path.getsize(self.output_path) if os.path.exists(self.output_path) else 0
        with open(self.output_path, "ab") as out:
            self.proc = subprocess.Popen(self.cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        return self

    def output(self):
        """What this run wrote, with Windows line ends made plain."""
        try:
            with open(self.output_path, "rb") as f:
                f.seek(self._start_offset)
                return f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_serving(self, port, timeout):
        """/health's answer once the program serves on port; None when it
        ended or did not answer within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.running():
            try:
                status, body = get(port, "/health", timeout=1)
                if status == 200:
                    return json.loads(body)
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        return None

    def wait(self, timeout):
        """The exit status, or None when the program is still running after timeout seconds."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
