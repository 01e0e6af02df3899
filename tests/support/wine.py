"""Windows programs under Wine for the tests: a Wine prefix of the test's own,
with nothing of the host's settings, removed with everything Wine left."""
import glob
import http.client
import os
import shutil
import subprocess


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
