#!/usr/bin/env python3
"""End-to-end tests of Cineon files that cinhost writes, read by other tools.

Same arguments as e2e.py; the groups are the classes below.
"""
import subprocess
import unittest

import e2e
from e2e import Folder, pattern, read_ppm, run, write_ppm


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


if __name__ == "__main__":
    e2e.main()
