#!/usr/bin/env python3
"""End-to-end tests of Cineon files that cinhost writes, read by other tools.

Same arguments as e2e.py; the groups are the classes below.
"""
import os
import random
import subprocess
import unittest

import e2e
from e2e import Folder, make_chart, pattern, read_ppm, run, write_ppm


def grainy_frame(width, height, seed=5):
    """8-bit RGB of a film frame's grain: soft gradients (a sky, a wall)
    under noise of about 6 levels, as a scan of 35 mm stock has."""
    rng = random.Random(seed)
    grain = [int(rng.gauss(0, 6)) for _ in range(4096)]
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for base in (60 + x * 120 // width, 70 + y * 100 // height, 90 + (x + y) * 60 // (width + height)):
                out.append(min(255, max(0, base + grain[rng.getrandbits(12)])))
    return bytes(out)


class Peers(Folder):
    """A saved file reads cleanly in GraphicsMagick, as the picture it was
    saved from."""

    def test_graphicsmagick_decodes_a_saved_file_to_its_pixels(self):
        pixels = pattern(7, 5)
        write_ppm(self.path("in.ppm"), 7, 5, pixels)
        status, _, err = run("convert", "--raw", self.path("in.ppm"), self.path("saved.cin"))
        self.assertEqual(status, 0, err)
        done = subprocess.run(["gm", "convert", self.path("saved.cin"), self.path("out.ppm")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        width, height, samples = read_ppm(self.path("out.ppm"))
        self.assertEqual((width, height), (7, 5))
        # Each 8-bit value v was saved as the code 4v; its 8 or 16 bits as
        # GraphicsMagick scales them keep v in the high byte.
        step = len(samples) // len(pixels)
        self.assertEqual(samples[::step], pixels)


    def test_png_is_about_as_small_as_graphicsmagick_makes_it(self):
        """The same pixels as PNG, from cinhost and from GraphicsMagick's
        defaults: on grain no more than a tenth larger (the filter that
        suits each row), on the chart's flat areas no more than twice
        (their runs coded as runs; the chart is a few kilobytes)."""
        if e2e.NO_PNG or e2e.WINDOWS:
            self.skipTest("the bounds are those of the POSIX build's PNG writer")
        write_ppm(self.path("grain.ppm"), 1024, 778, grainy_frame(1024, 778))
        self.assertEqual(run("convert", self.path("grain.ppm"), self.path("grain.cin"))[0], 0)
        make_chart(self.path("chart.cin"), size="1024x778")
        for name, bound in (("grain", 1.1), ("chart", 2)):
            with self.subTest(picture=name):
                for target in (name + ".png", name + ".out.ppm"):
                    status, _, err = run("convert", "--raw", self.path(name + ".cin"), self.path(target))
                    self.assertEqual(status, 0, err)
                done = subprocess.run(["gm", "convert", self.path(name + ".out.ppm"), self.path(name + ".gm.png")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                ours, theirs = (os.path.getsize(self.path(name + kind)) for kind in (".png", ".gm.png"))
                self.assertLessEqual(ours, bound * theirs, (ours, theirs))


if __name__ == "__main__":
    e2e.main()
