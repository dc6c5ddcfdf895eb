#!/usr/bin/env python3
"""End-to-end tests of how cinhost shows file names: a name that holds
control characters reaches neither the terminal nor a script that reads
info raw, and a name that is not UTF-8 keeps JSON valid and can be read
back byte for byte. Arguments as for e2e.py.
"""
import json
import os
import subprocess

import e2e
from e2e import Folder, make_chart

# Sets the terminal's title, clears the line and forges a summary.
FORGED = b"x\x1b]0;title\x07\x1b[2K\rcinhost: converted 3 of 3 files"


def name_bytes(text):
    """A name as JSON gives it back: each character U+EF80 to U+EFFF stands
    for one byte (U+EF00 + the byte), every other for its UTF-8 bytes."""
    return b"".join(bytes([ord(c) - 0xEF00]) if 0xEF80 <= ord(c) <= 0xEFFF else c.encode() for c in text)


class Names(Folder):
    def setUp(self):
        super().setUp()
        if e2e.RUNNER:
            self.skipTest("POSIX file names are bytes")
        self.folder = os.fsencode(self.dir)

    def file(self, name):
        """A small chart under this name (bytes)."""
        path = os.path.join(self.folder, name)
        make_chart(self.path("chart.cin"))
        os.rename(self.path("chart.cin"), path)
        return path

    def cinhost(self, *args):
        done = subprocess.run([e2e.CINHOST, *args], capture_output=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def test_text_shows_a_name_with_control_characters_escaped(self):
        forged = self.file(FORGED + b".cin")
        lines = self.file(b"two\nwidth: 99999.cin")
        missing = os.path.join(self.folder, FORGED + b".missing.cin")
        shown = rb"/x\x1b]0;title\x07\x1b[2K\x0dcinhost: converted 3 of 3 files"
        cases = [
            # (arguments, exit status, the stream, its line count, what it holds)
            ((b"info", forged), 0, 1, 6, b'file: "' + self.folder + shown + b'.cin"\n'),
            ((b"info", lines), 0, 1, 6, rb"two\x0awidth: 99999.cin"),
            ((b"info", b"--header", lines), 0, 1, None, rb"two\x0awidth: 99999.cin"),
            ((b"info", missing), 1, 2, 1, b'cinhost: "' + self.folder + shown + b'.missing.cin": no such file'),
            ((b"convert", b"--to", b"ppm", forged, missing, os.path.join(self.folder, b"out/")), 1, 2, 2,
             rb"converted 1 of 2 files; 1 failed: " + b'"' + self.folder),
            ((b"convert", forged, os.path.join(self.folder, FORGED + b".bmp")), 2, 2, 1, rb"\x07\x1b[2K"),
            ((b"info", os.path.join(self.folder, FORGED + b".%04d.cin")), 1, 2, 1, b"no file matches"),
        ]
        for args, status, stream, count, holds in cases:
            with self.subTest(args=args[:2]):
                got = self.cinhost(*args)
                self.assertEqual(got[0], status, got[2])
                text = got[stream]
                # No control character but the line ends.
                self.assertEqual([c for c in text if c < 0x20 and c != 0x0A], [], text)
                if count:
                    self.assertEqual(len(text.splitlines()), count, text)
                self.assertIn(holds, text)
        # The first lines of info, as a script reads them.
        lines_out = self.cinhost(b"info", lines)[1].decode().splitlines()
        self.assertEqual([line.split(":")[0] for line in lines_out],
                         ["file", "width", "height", "bits_per_pixel", "orientation", "image_size"])

    def test_json_keeps_utf8_and_gives_other_bytes_back(self):
        names = [b"hi\xff\xfe.cin", "sz\u00e8ne \u2713.cin".encode(), "\uefa0".encode() + b"x.cin",
                 b"ctl\x1b\x9b.cin", b"\xc2\x9b.cin", b"cut\xe2\x9c.cin"]
        paths = [self.file(name) for name in names]
        for path in paths:
            with self.subTest(name=os.path.basename(path)):
                for args, key in (((b"info", b"--json", path), "file"),
                                  ((b"info", b"--header", b"--json", path), "path")):
                    status, out, err = self.cinhost(*args)
                    self.assertEqual(status, 0, err)
                    out.decode("utf-8")  # valid UTF-8 throughout
                    self.assertEqual(name_bytes(json.loads(out)[key]), path)
        # Valid UTF-8 stays as it is; JSON Lines of many files too.
        status, out, err = self.cinhost(b"info", b"--json", *paths)
        self.assertEqual(status, 0, err)
        self.assertIn("sz\u00e8ne \u2713.cin".encode(), out)
        self.assertEqual([name_bytes(json.loads(line)["file"]) for line in out.splitlines()], paths)

    def test_names_that_are_not_plain_are_shown_quoted_and_given_back_in_json(self):
        """Each name as its own argument (a relative one, so that its first
        byte is the argument's): shown in text as e2e.shown gives it, and
        in JSON as strict UTF-8 (no surrogate, no overlong form, bytes not
        decoded) that gives the name back."""
        cases = [
            (b"c1\xc2\x85nel.cin", rb'"c1\xc2\x85nel.cin"'),
            (b"over\xc0\xaflong.cin", rb'"over\xc0\xaflong.cin"'),
            (b"over\xe0\x80\xafthree.cin", rb'"over\xe0\x80\xafthree.cin"'),
            (b"over\xf0\x80\x80\xaffour.cin", rb'"over\xf0\x80\x80\xaffour.cin"'),
            (b"sur\xed\xa0\x80rogate.cin", rb'"sur\xed\xa0\x80rogate.cin"'),
            (b"past\xf4\x90\x80\x80max.cin", rb'"past\xf4\x90\x80\x80max.cin"'),
            (b"trailing.cin ", b'"trailing.cin "'),
            (b" leading.cin", b'" leading.cin"'),
            (b'"quote.cin', b'"\\"quote.cin"'),
            (b"plain \xe2\x9c\x93.cin", b"plain \xe2\x9c\x93.cin"),
        ]
        for name, text in cases:
            self.file(name)
            with self.subTest(name=name):
                self.assertEqual(os.fsencode(e2e.shown(os.fsdecode(name))), text)
                done = subprocess.run([e2e.CINHOST, b"info", name], capture_output=True, timeout=60, cwd=self.folder)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[0], b"file: " + text)
                done = subprocess.run([e2e.CINHOST, b"info", b"--json", name], capture_output=True, timeout=60,
                                      cwd=self.folder)
                self.assertEqual(done.returncode, 0, done.stderr)
                json_text = done.stdout.decode("utf-8", errors="strict")
                given_back = json.loads(json_text)["file"]
                given_back.encode("utf-8", errors="strict")  # no lone surrogate escaped either
                self.assertEqual(name_bytes(given_back), name)


if __name__ == "__main__":
    e2e.main()
