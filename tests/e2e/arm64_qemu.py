#!/usr/bin/python3
# needs: qemu-aarch64-static
"""The arm64 program under qemu-user, next to this machine's own build.

VANTRO_ARM64_BIN names the cross-built program and VANTRO_SYSROOT the arm64
library root it runs with (qemu-aarch64-static -L); VANTRO_BIN the amd64
program. scripts/test-arm64 builds all three and runs this.

Both programs follow the same fake Plex server on loopback; the arm64 one
answers /health and /now with the playing track, serves the display and
settings pages byte for byte as the amd64 program does (the assembler puts
them into the program, and each architecture's code reaches them its own
way), and each of its covers (from a progressive JPEG, a PNG with
transparency and a WebP) is a baseline JPEG of the same size as the amd64
program's, with no pixel more than one grey level away from it.

VANTRO_ARM64_IMAGE names the arm64 image's tarball (scripts/package-image
--arch arm64); the program is also run from the image's own files, with no
other library root: the image says it is for arm64 and holds every library
the program links and opens (libcurl, to reach Plex).
"""
import hashlib
import io
import json
import tarfile
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import free_port, poll  # noqa: E402

ARM64_BIN = os.environ.get("VANTRO_ARM64_BIN", "")
SYSROOT = os.environ.get("VANTRO_SYSROOT", "")
BIN = os.environ.get("VANTRO_BIN") or os.path.join(SRC, "build", "vantro-server")
FAKE = os.path.join(SRC, "tests", "fixtures", "fake_plex.py")
TOKEN = "tok-arm64"
IMAGE = os.environ.get("VANTRO_ARM64_IMAGE", "")


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.status, r.headers, r.read()


def get_json(url):
    return json.loads(get(url)[2])


def unpack_image(tarball, root):
    """Unpacks a docker-archive's layers into root; returns the image's configuration."""
    os.makedirs(root)
    with tarfile.open(tarball) as t:
        manifest = json.load(t.extractfile("manifest.json"))
        assert len(manifest) == 1, manifest
        for layer in manifest[0]["Layers"]:
            with tarfile.open(fileobj=t.extractfile(layer)) as lt:
                lt.extractall(root)
        return json.load(t.extractfile(manifest[0]["Config"]))


class Arm64(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("qemu-aarch64-static"):
            raise AssertionError("qemu-aarch64-static missing: install Debian's qemu-user-static (scripts/test-arm64 does)")
        try:
            import PIL  # noqa: F401
        except ImportError:
            raise AssertionError("PIL missing: install Debian's python3-pil (scripts/test-arm64 does)")
        for what, name, path in (("VANTRO_ARM64_BIN", "the arm64 program", ARM64_BIN), ("VANTRO_SYSROOT", "the arm64 sysroot", SYSROOT),
                           ("VANTRO_BIN", "the amd64 program", BIN), ("VANTRO_ARM64_IMAGE", "the arm64 image", IMAGE)):
            if not path or not os.path.exists(path):
                raise AssertionError(f"{what} must name {name} (scripts/test-arm64 makes it): {path!r}")
        cls.procs = []
        cls.tmp = tempfile.mkdtemp(prefix="vantro-arm64-")
        fake = subprocess.Popen([sys.executable, FAKE, "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        cls.procs.append(fake)
        line = fake.stdout.readline().split()
        assert line and line[0] == "PORT", line
        cls.fake = f"http://127.0.0.1:{line[1]}"
        cls.bases = {}
        programs = [("arm64", ["qemu-aarch64-static", "-L", SYSROOT, ARM64_BIN]), ("amd64", [BIN])]
        root = os.path.join(cls.tmp, "image")
        cls.image_config = unpack_image(IMAGE, root)
        programs.append(("image", ["qemu-aarch64-static", "-L", root, os.path.join(root, "usr/bin/vantro-server")]))
        for arch, cmd in programs:
            port = free_port()
            log = open(os.path.join(cls.tmp, f"{arch}.txt"), "w")
            cls.procs.append(subprocess.Popen(
                cmd + ["-data", os.path.join(cls.tmp, arch), "-port", str(port), "-no-roon", "-no-bonjour",
                       "-plex-server", "127.0.0.1:" + line[1], "-plex-token", TOKEN],
                env=dict(os.environ, VANTRO_PLEX="1"), stdout=log, stderr=subprocess.STDOUT))
            log.close()
            cls.bases[arch] = f"http://127.0.0.1:{port}"
        for arch, base in cls.bases.items():
            poll(lambda: cls.health(base), bool, timeout=120, what=f"/health of the {arch} program")

    @staticmethod
    def health(base):
        try:
            return get(base + "/health")[0] == 200
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def cover(self, arch, previous):
        """Waits for a cover address other than previous in the feed; returns it and its bytes."""
        def ready():
            try:
                f = get_json(self.bases[arch] + "/now")
            except OSError:
                return None
            return f if f.get("artwork_url") and f["artwork_url"] != previous.get(arch) else None
        feed = poll(ready, bool, timeout=60, what=f"a new cover in the {arch} feed")
        status, headers, body = get(feed["artwork_url"])
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        return feed, body

    def test_feed_and_covers_match_the_amd64_program(self):
        from PIL import Image, ImageChops

        health = get_json(self.bases["arm64"] + "/health")
        self.assertEqual((health["app"], health["sources"]), ("Vantro Server", ["plex"]))
        now = poll(lambda: get_json(self.bases["arm64"] + "/now"), lambda f: f.get("title") == "Blue in Green",
                   timeout=60, what="the Plex track in the arm64 feed")
        self.assertEqual((now["source"], now["state"], now["artist"]), ("plex", "playing", "Miles Davis"))

        previous = {}
        for kind in ("jpeg", "png", "webp"):
            get(f"{self.fake}/_control?cover={kind}")
            got = {}
            for arch in ("arm64", "amd64"):
                feed, body = self.cover(arch, previous)
                previous[arch] = feed["artwork_url"]
                got[arch] = body
            if got["arm64"] == got["amd64"]:
                print(f"{kind} cover: the same bytes on both", file=sys.stderr)
                continue
            a, b = (Image.open(io.BytesIO(got[x])) for x in ("arm64", "amd64"))
            self.assertEqual((a.format, a.size, a.mode), (b.format, b.size, b.mode), kind)
            self.assertNotIn("progressive", a.info, kind)
            diff = ImageChops.difference(a.convert("RGB"), b.convert("RGB"))
            worst = max(hi for _, hi in diff.getextrema())
            print(f"{kind} cover: other bytes, pixels at most {worst} grey levels apart", file=sys.stderr)
            self.assertLessEqual(worst, 1, f"{kind}: a pixel differs by {worst} grey levels")

    def test_pages_match_the_amd64_program(self):
        for path in ("/display", "/settings"):
            status, headers, want = get(self.bases["amd64"] + path)
            self.assertEqual(status, 200, path)
            self.assertGreater(len(want), 0, path)
            for arch in ("arm64", "image"):
                with self.subTest(path=path, program=arch):
                    status, got_headers, body = get(self.bases[arch] + path)
                    self.assertEqual((status, got_headers["Content-Type"]), (200, headers["Content-Type"]))
                    # Length and digest: a differing page of half a megabyte would drown the report.
                    self.assertEqual((len(body), hashlib.sha256(body).hexdigest()),
                                     (len(want), hashlib.sha256(want).hexdigest()))

    def test_the_image_files_run_the_program(self):
        self.assertEqual(self.image_config["architecture"], "arm64")
        base = self.bases["image"]
        self.assertEqual(get_json(base + "/health")["app"], "Vantro Server")
        now = poll(lambda: get_json(base + "/now"), lambda f: f.get("title") == "Blue in Green", timeout=60,
                   what="the Plex track in the feed of the image's program")
        self.assertEqual(now["source"], "plex")


if __name__ == "__main__":
    unittest.main(verbosity=2)
