#!/usr/bin/env python3
"""End-to-end tests of Cineon files that cinhost writes, read by other tools.

Same arguments as e2e.py; the groups are the classes below.
"""
import subprocess
import unittest

import e2e
from e2e import Folder, run, write_ppm, pattern


class Peers(Folder):
    """A saved file reads cleanly in GraphicsMagick."""

    def test_graphicsmagick_converts_a_saved_file_to_png(self):
        write_ppm(self.path("in.ppm"), 7, 5, pattern(7, 5))
        status, _, err = run("convert", self.path("in.ppm"), self.path("saved.cin"))
        self.assertEqual(status, 0, err)
        done = subprocess.run(["gm", "convert", self.path("saved.cin"), self.path("out.png")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        size = subprocess.run(["gm", "identify", "-format", "%w %h", self.path("out.png")],
                              capture_output=True, text=True, timeout=60, check=True).stdout.split()
        self.assertEqual(size, ["7", "5"])


if __name__ == "__main__":
    e2e.main()
