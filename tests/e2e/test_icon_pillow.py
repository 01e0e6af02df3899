#!/usr/bin/python3
# needs: py:PIL
"""The tray icon read back by an icon reader of its own (Pillow).

test_desktop writes the icon files and the raw pixels of drawDots for every
state, theme and size; each image that Pillow decodes from the icon file must
equal drawDots' pixels, and both must equal a drawing made here in Python from
the rules of the icon (four discs, 16 samples per pixel, truncated coverage,
no blending).
"""
import math
import os
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

SIZES = [16, 20, 24, 32, 40, 48]
STATES = ["playing", "paused", "idle"]


def draw(n, state, dark):
    neutral = (255, 255, 255) if dark else (26, 26, 26)
    orange = (255, 106, 51)
    discs = []
    for i in range(4):
        cx = i * 8.4
        cx += 0.1
        cx += 3.3
        disc = (cx, 22.0, 3.3, 0.0, neutral)
        if i == 2 and state == "playing":
            disc = (cx, 9.5, 3.6, 0.0, orange)
        elif i == 2 and state == "paused":
            disc = (cx, 9.5, 3.5, 1.9, orange)
        discs.append(disc)
    s = 32 / n
    out = bytearray(4 * n * n)
    for y in range(n):
        for x in range(n):
            at = 4 * (y * n + x)
            for cx, cy, r, ring, colour in discs:
                k = 0
                for b in range(4):
                    py = (y + (b + 0.5) / 4) * s
                    for a in range(4):
                        px = (x + (a + 0.5) / 4) * s
                        d = math.hypot(px - cx, py - cy)
                        if d <= r and (ring == 0 or d >= r - ring):
                            k += 1
                alpha = k * 255 // 16
                if k > 0 and out[at + 3] < alpha:
                    out[at:at + 4] = bytes(colour) + bytes([alpha])
    return bytes(out)


class IconWithPillow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("VANTRO_BUILD")
        if not build:
            raise unittest.SkipTest("VANTRO_BUILD is not set")
        helper = os.path.join(build, "tests", "test_desktop")
        if not os.access(helper, os.X_OK):
            raise AssertionError(helper + " is missing: build the target test_desktop first")
        cls.dir = tempfile.TemporaryDirectory(prefix="vantro-ico-")
        env = dict(os.environ, VANTRO_ICO_OUT=cls.dir.name)
        subprocess.run([helper, "--gtest_filter=IcoExport.*"], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_every_image_matches(self):
        for state in STATES:
            for dark in (True, False):
                theme = "dark" if dark else "light"
                ico = self.path("%s-%s.ico" % (state, theme))
                self.assertEqual(os.path.getsize(ico), 26054)
                with Image.open(ico) as im:
                    self.assertEqual(im.format, "ICO")
                    self.assertEqual(sorted(im.ico.sizes()), [(n, n) for n in SIZES])
                    for n in SIZES:
                        with self.subTest(state=state, theme=theme, n=n):
                            frame = im.ico.getimage((n, n))
                            self.assertEqual(frame.mode, "RGBA")
                            self.assertEqual(frame.size, (n, n))
                            got = frame.tobytes()
                            with open(self.path("%s-%s-%d.rgba" % (state, theme, n)), "rb") as f:
                                dots = f.read()
                            self.assertEqual(got, dots, "Pillow's decoding differs from drawDots")
                            self.assertEqual(dots, draw(n, state, dark),
                                             "drawDots differs from the drawing rules")

    def test_named_pixels(self):
        with Image.open(self.path("playing-dark.ico")) as im:
            frame = im.ico.getimage((32, 32))
            self.assertEqual(frame.getpixel((20, 9)), (255, 106, 51, 255))
            self.assertEqual(frame.getpixel((3, 21)), (255, 255, 255, 255))
            self.assertEqual(frame.getpixel((0, 0)), (0, 0, 0, 0))
        with Image.open(self.path("paused-dark.ico")) as im:
            frame = im.ico.getimage((32, 32))
            self.assertEqual(frame.getpixel((20, 9))[3], 0)
            self.assertEqual(frame.getpixel((17, 9)), (255, 106, 51, 255))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
