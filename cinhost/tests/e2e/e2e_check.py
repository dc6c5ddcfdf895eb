#!/usr/bin/env python3
"""End-to-end tests of cinhost check: a small reel with one frame of each
problem among clean frames, a clean reel, a reel of ImageMagick's files
(whose headers declare another size), a worker that crashes, usage errors,
and the contact sheet and plot.

Usage: e2e_check.py --cinhost PATH --make-chart PATH [--runner PATH]
                    [--no-png] [--no-pictures] [--crashing-module PATH]
                    [unittest arguments]
       e2e_check.py --cinhost PATH --write-doc-pictures FOLDER

--no-pictures says that cinhost was built without cairo, which the tests
then check refuses the pictures in plain words. --write-doc-pictures makes
the test reel and writes its sheet and plot into FOLDER (the README's).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

import e2e
from e2e import Folder, run, read_png_rgb8
from e2e_log import cin_header, cin_file, imagemagick

CRASHING_MODULE = None
NO_PICTURES = False

WIDTH, HEIGHT = 96, 64
FIRST, LAST = 1001, 1020
# The frame of each problem in the test reel; every other frame is clean.
PROBLEMS = {1005: "missing", 1008: "cut_short", 1010: "size_declared", 1012: "unreadable",
            1014: "differs", 1016: "repeated", 1018: "exposure"}


def scene(n, width=WIDTH, height=HEIGHT, flash=False):
    """Frame n of a small scene, as 10-bit codes: gradients under a disc that
    moves with n, so that no two frames are alike and their means stay close."""
    cx, cy = 12 + (n * 7) % (width - 24), height // 2
    pixels = []
    for y in range(height):
        for x in range(width):
            r, g, b = 300 + 4 * x, 380 + 3 * y, 560 - 2 * x
            if (x - cx) ** 2 + (y - cy) ** 2 < 100:
                r, g, b = 900, 860, 300
            if flash:
                r, g, b = (min(1023, v + 420) for v in (r, g, b))
            pixels.append((r, g, b))
    return pixels


def write_frame(path, n, **kwargs):
    width = kwargs.get("width", WIDTH)
    cin_file(path, width, HEIGHT, scene(n, **kwargs), cin_header(width, HEIGHT))


def make_reel(folder, name="scan.%04d.cin"):
    """Frames FIRST to LAST with one frame of each problem in PROBLEMS."""
    path = lambda n: os.path.join(folder, name % n)
    for n in range(FIRST, LAST + 1):
        kind = PROBLEMS.get(n)
        if kind == "missing":
            continue
        if kind == "repeated":
            shutil.copy(path(n - 1), path(n))
            continue
        write_frame(path(n), n, width=WIDTH - 8 if kind == "differs" else WIDTH, flash=kind == "exposure")
        with open(path(n), "r+b") as f:
            if kind == "cut_short":
                f.truncate(2048 + 2 * WIDTH * HEIGHT)
            elif kind == "size_declared":
                # As ImageMagick's headers do: 6,144 bytes more than the file.
                f.seek(20)
                f.write((2048 + 4 * WIDTH * HEIGHT + 6144).to_bytes(4, "big"))
            elif kind == "unreadable":
                f.seek(24)
                f.write(b"V9.9")
    return os.path.join(folder, name)


def lines_of_json(text):
    return [json.loads(line) for line in text.splitlines()]


class Reel(Folder):
    def check(self, *args):
        status, out, err = run("check", *args)
        self.assertNotIn("Traceback", err)
        return status, out, err

    def test_every_kind_is_found_and_no_other(self):
        reel = make_reel(self.dir)
        status, out, err = self.check(reel, "--quiet")
        self.assertEqual((status, err), (1, ""))
        *lines, summary = out.splitlines()
        found = {}
        for line in lines:
            m = re.match(r'^frame (\d+) "([^"]+)": (\w+): (.+)$', line)
            self.assertTrue(m, line)
            self.assertEqual(m.group(2), self.path("scan.%s.cin" % m.group(1)))
            found[int(m.group(1))] = (m.group(3), m.group(4))
        self.assertEqual({n: kind for n, (kind, _) in found.items()}, PROBLEMS)
        for frame, words in [
            (1005, "no such file"),
            (1008, "%d bytes, its pixel data ends at byte %d" % (2048 + 2 * WIDTH * HEIGHT, 2048 + 4 * WIDTH * HEIGHT)),
            (1010, "the header declares %d bytes, the file is %d and its pixel data is whole" %
             (2048 + 4 * WIDTH * HEIGHT + 6144, 2048 + 4 * WIDTH * HEIGHT)),
            (1012, "unsupported Cineon header version (only V4.5 is read) (RC_FILE_VERSION, -12)"),
            (1014, "88 x 64 where most frames are 96 x 64"),
            (1016, "the same pixels as frame 1015"),
        ]:
            self.assertEqual(found[frame][1], words)
        self.assertRegex(found[1018][1], r"^mean [\d.]+, [\d.]+, [\d.]+ against [\d.]+, [\d.]+, [\d.]+, "
                                         r"the median of the frames around it$")
        self.assertEqual(summary, '"%s": 20 frames 1001-1020: 1 missing (1005), 1 cut short (1008), '
                                  '1 size declared (1010), 1 unreadable (1012), 1 differs (1014), '
                                  '1 repeated (1016), 1 exposure (1018)' % reel)

        # JSON Lines: one object per frame in frame order, then the summary;
        # the same from one worker and from four.
        status, out, err = self.check(reel, "--json", "-j", "4")
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(self.check(reel, "--json", "-j", "1")[1], out)
        *frames, last = lines_of_json(out)
        self.assertEqual([f["frame"] for f in frames], list(range(FIRST, LAST + 1)))
        for f in frames:
            self.assertEqual([p["kind"] for p in f["problems"]], [PROBLEMS[f["frame"]]] if f["frame"] in PROBLEMS else [])
        by_frame = {f["frame"]: f for f in frames}
        self.assertEqual(by_frame[1005], {"frame": 1005, "file": None, "width": None, "height": None,
                                          "orientation_code": None, "interleave": None, "mean": None, "min": None,
                                          "max": None, "problems": [{"kind": "missing", "detail": "no such file"}]})
        self.assertEqual(by_frame[1012]["problems"][0]["code"], -12)
        self.assertEqual((by_frame[1008]["width"], by_frame[1008]["mean"]), (WIDTH, None))
        clean = by_frame[1001]
        self.assertEqual((clean["file"], clean["width"], clean["height"], clean["orientation_code"], clean["interleave"]),
                         (self.path("scan.1001.cin"), WIDTH, HEIGHT, 0, 0))
        # Means, least and most values of the module's 8-bit values (codes >> 2).
        codes = scene(1001)
        for c in range(3):
            values = [p[c] >> 2 for p in codes]
            self.assertAlmostEqual(clean["mean"][c], sum(values) / len(values), places=2)
            self.assertEqual((clean["min"][c], clean["max"][c]), (min(values), max(values)))
        self.assertGreater(by_frame[1018]["mean"][0], clean["mean"][0] + 50)
        self.assertEqual(last, {"summary": {"input": reel, "frames": 20, "first": FIRST, "last": LAST, "problems": 6,
                                            "notes": 1, "counts": {"missing": 1, "cut_short": 1, "size_declared": 1,
                                                                   "unreadable": 1, "differs": 1, "repeated": 1,
                                                                   "exposure": 1}}})

        # A frame of --frames without a file is missing too; a raised
        # threshold lets the flash through.
        status, out, _ = self.check(reel, "--frames", "1017-1022", "--json", "--exposure-threshold", "200")
        self.assertEqual(status, 1)
        kinds = {f["frame"]: [p["kind"] for p in f["problems"]] for f in lines_of_json(out)[:-1]}
        self.assertEqual(kinds, {1017: [], 1018: [], 1019: [], 1020: [], 1021: ["missing"], 1022: ["missing"]})

    def test_clean_reels_exit_0(self):
        for n in range(1, 7):
            write_frame(self.path("clean.%d.cin" % n), n)
        status, out, err = self.check(self.path("clean.%d.cin"), "--quiet")
        self.assertEqual((status, out, err), (0, '"%s": 6 frames 1-6: no problems\n' % self.path("clean.%d.cin"), ""))
        # A list of files is checked in the order given, numbered from 1.
        status, out, _ = self.check(*[self.path("clean.%d.cin" % n) for n in (3, 1, 2)])
        self.assertEqual((status, out), (0, "3 files: no problems\n"))
        # A frame that is a pipe is unreadable at once, never waited for.
        if not e2e.WINDOWS:
            os.mkfifo(self.path("clean.7.cin"))
            status, out, _ = self.check(self.path("clean.%d.cin"), "--quiet")
            self.assertEqual(status, 1)
            self.assertIn('frame 7 "%s": unreadable: is not a regular file (RC_FILE_OPEN, -10)\n'
                          % self.path("clean.7.cin"), out)
        # --log measures display values: a flat frame's mean is its sRGB value.
        cin_file(self.path("flat.cin"), 4, 2, [(400, 500, 600)] * 8)
        raw = lines_of_json(self.check(self.path("flat.cin"), "--json")[1])[0]
        srgb = lines_of_json(self.check(self.path("flat.cin"), "--json", "--log")[1])[0]
        self.assertEqual((raw["mean"], raw["min"]), ([100, 125, 150], [100, 125, 150]))
        from e2e_log import to_srgb8
        self.assertEqual(srgb["mean"], [to_srgb8(4 * (c >> 2) + 1.5) for c in (400, 500, 600)])

    def test_a_declared_size_note_alone_exits_0(self):
        """ImageMagick's Cineon headers declare 6,144 bytes more than the
        file holds, over whole pixel data: a note, not a fault."""
        for n in range(1, 5):
            e2e.write_ppm(self.path("in.ppm"), 16, 8, bytes((x * 9 + n * (x == 3)) % 256 for x in range(16 * 8 * 3)))
            imagemagick(self.path("in.ppm"), "-depth", "10", self.path("im.%d.cin" % n))
        status, out, err = self.check(self.path("im.%d.cin"), "--json")
        self.assertEqual(status, 0, out + err)
        *frames, summary = lines_of_json(out)
        for f in frames:
            self.assertEqual([p["kind"] for p in f["problems"]], ["size_declared"])
            self.assertRegex(f["problems"][0]["detail"], r"^the header declares \d+ bytes, the file is \d+ and its "
                                                          r"pixel data is whole$")
        self.assertEqual((summary["summary"]["problems"], summary["summary"]["notes"]), (0, 4))

    def test_a_crashing_worker_makes_its_frame_unreadable(self):
        if not CRASHING_MODULE:
            self.skipTest("no crashing module in this build")
        for n in range(1, 6):
            write_frame(self.path("s.%d.cin" % n), n)
        os.rename(self.path("s.3.cin"), self.path("crash.cin"))
        os.symlink("crash.cin", self.path("s.3.cin"))
        done = subprocess.run([e2e.CINHOST, "--module", CRASHING_MODULE, "check", "-j", "2", "--json",
                               self.path("s.%d.cin")], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, CINHOST_REAL_MODULE=os.path.join(os.path.dirname(e2e.CINHOST),
                                                                                    "libcinfilter.so")))
        self.assertEqual(done.returncode, 1, done.stderr)
        kinds = {f["frame"]: [(p["kind"], p["detail"]) for p in f["problems"]] for f in lines_of_json(done.stdout)[:-1]}
        # A sanitizer build's worker reports the crash and exits; others die of the signal.
        self.assertRegex(kinds.pop(3)[0][1], r"^the worker checking it ended \((signal 11, |exit status)")
        self.assertEqual(kinds, {1: [], 2: [], 4: [], 5: []})

    def test_usage_errors(self):
        write_frame(self.path("a.1.cin"), 1)
        reel = self.path("a.%d.cin")
        for args, message in [
            ((reel, "--sheet", "s.jpg"), r"--sheet takes a \.png file name"),
            ((reel, "--sheet-every", "2"), r"--sheet-every goes with --sheet"),
            ((reel, "--sheet", "s.png", "--sheet-every", "0"), r"--sheet-every takes a number of frames from 1"),
            ((reel, "--sheet", "p.png", "--plot", "p.png"), r"--sheet and --plot name the same file"),
            ((reel, "--exposure-threshold", "-1"), r"--exposure-threshold takes levels from 0"),
            ((reel, "--to", "png"), r"--to goes with convert only"),
            ((reel, "--header"), r"--header goes with info only"),
            ((reel, reel), r"check takes one frame pattern, or a list of files"),
            ((self.path("a.1.cin"), "--frames", "1-2"), r"--frames needs an input pattern"),
            ((), r"check takes a frame pattern or files"),
        ]:
            with self.subTest(args=args):
                status, out, err = self.check(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertRegex(err.strip(), r"^cinhost: .*" + message + r".*\(see 'cinhost --help'\)$")
        self.assertEqual(self.listing(), ["a.1.cin"])
        # A pattern that no file matches is a failure, not a usage error.
        status, _, err = self.check(self.path("none.%d.cin"))
        self.assertEqual(status, 1)
        self.assertIn("no file matches the frame pattern", err)


def pixel(picture, x, y):
    width, _, rgb = picture
    return tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3])


def is_red(p):
    return p[0] > 180 and p[1] < 80 and p[2] < 80


class Pictures(Folder):
    def test_sheet_and_plot(self):
        reel = make_reel(self.dir)
        sheet, plot = self.path("sheet.png"), self.path("plot.png")
        status, out, err = run("check", reel, "--sheet", sheet, "--plot", plot, "--quiet")
        if NO_PICTURES:
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"sheet\.png: contact sheets and plots are not supported by this build of cinhost "
                                  r"\(built without cairo\) \(RC_FILE_FORMAT, -9\)\n$")
            self.assertFalse(os.path.exists(sheet) or os.path.exists(plot))
            return
        self.assertEqual((status, err), (1, ""))

        # The sheet: ten cells to a row, each as wide as the thumbnails (at
        # least 128 pixels) and as high as their shape gives, a label under each.
        picture = read_png_rgb8(sheet)
        margin, gap, title, label = 16, 10, 30, 22
        box_width, box_height = 128, round(HEIGHT * 128 / WIDTH)
        self.assertEqual(picture[:2], (2 * margin + 10 * box_width + 9 * gap,
                                       2 * margin + title + 2 * (box_height + label) + gap))
        for i, n in enumerate(range(FIRST, LAST + 1)):
            x = margin + (i % 10) * (box_width + gap)
            y = margin + title + (i // 10) * (box_height + label + gap)
            with self.subTest(frame=n):
                border = pixel(picture, x - 2, y + box_height // 2)
                self.assertEqual(is_red(border), n in PROBLEMS and PROBLEMS[n] != "size_declared")
                inside = pixel(picture, x + box_width // 2, y + 4)
                if n in (1005, 1008, 1012):
                    # No picture: an empty grey cell.
                    self.assertTrue(inside[0] == inside[1] == inside[2] and 40 < inside[0] < 80, inside)
                elif n != 1018:
                    # The thumbnail's top row: the scene's gradients (codes >> 2).
                    expected = (75 + WIDTH // 2, 95, 140 - WIDTH // 4)
                    self.assertTrue(all(abs(a - b) < 16 for a, b in zip(inside, expected)), (inside, expected))
                # The label's frame number is drawn in light grey.
                strip = [pixel(picture, x + dx, y + box_height + dy) for dx in range(3, 40) for dy in range(4, 18)]
                self.assertTrue(any(min(p) > 150 for p in strip))

        # The plot: three lines of means over the frames, the problem frames marked at the top.
        picture = read_png_rgb8(plot)
        self.assertEqual(picture[:2], (1280, 480))
        left, right, top, bottom = 70, 40, 48, 58
        x_of = lambda n: round(left + (n - FIRST) / (LAST - FIRST) * (1280 - left - right))
        for n in range(FIRST, LAST + 1):
            with self.subTest(frame=n):
                marked = is_red(pixel(picture, x_of(n), top - 6))
                self.assertEqual(marked, n in PROBLEMS and PROBLEMS[n] != "size_declared")
        column = [pixel(picture, x_of(1002), y) for y in range(top, 480 - bottom)]
        for colour in [(217, 38, 38), (25, 153, 25), (38, 76, 230)]:
            self.assertTrue(any(all(abs(a - b) < 40 for a, b in zip(p, colour)) for p in column), colour)


    def test_a_picture_that_is_a_frame_of_the_reel_is_refused_before_any_work(self):
        """A sheet or plot name that leads onto a frame (a symbolic link, a
        hard link, a chain of links) would replace the frame
        with a PNG. Refused with the frame named, the reel untouched."""
        if NO_PICTURES:
            self.skipTest("a build without cairo refuses every picture")
        reel = make_reel(self.dir)
        frames = {name: open(self.path(name), "rb").read() for name in os.listdir(self.dir)}
        os.mkdir(self.path("pictures"))
        os.symlink(self.path("scan.1001.cin"), self.path("pictures/sheet.png"))
        os.symlink(self.path("scan.1002.cin"), self.path("pictures/plot.png"))
        os.link(self.path("scan.1020.cin"), self.path("pictures/hard.png"))
        os.symlink("sheet.png", self.path("pictures/chain.png"))
        cases = [
            (("--sheet", "pictures/sheet.png"), "pictures/sheet.png", "scan.1001.cin"),
            (("--plot", "pictures/plot.png"), "pictures/plot.png", "scan.1002.cin"),
            (("--sheet", "pictures/new.png", "--plot", "pictures/plot.png"), "pictures/plot.png", "scan.1002.cin"),
            (("--plot", "pictures/hard.png"), "pictures/hard.png", "scan.1020.cin"),
            (("--sheet", "pictures/chain.png"), "pictures/chain.png", "scan.1001.cin"),
        ]
        for args, picture, frame in cases:
            with self.subTest(args=args):
                status, out, err = run("check", reel, "--quiet", *[a if a.startswith("--") else self.path(a)
                                                                   for a in args])
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err.strip(), r"^cinhost: \S*%s: is the frame \S*%s of the reel itself; choose "
                                              r"another picture \(RC_FILE_CREATE, -14\)$"
                                 % (re.escape(picture), re.escape(frame)))
                self.assertFalse(os.path.exists(self.path("pictures/new.png")))
                for name, data in frames.items():
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), data, name)


def write_doc_pictures(folder):
    """The README's pictures: the test reel's sheet and plot."""
    import tempfile
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        make_reel(scratch)
        done = subprocess.run([e2e.CINHOST, "check", "scan.%04d.cin", "--quiet", "--sheet",
                               os.path.join(folder, "check-sheet.png"), "--plot", os.path.join(folder, "check-plot.png")],
                              cwd=scratch, capture_output=True, text=True)
        print(done.stdout, end="")
        sys.stderr.write(done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--crashing-module")
    parser.add_argument("--no-pictures", action="store_true")
    parser.add_argument("--write-doc-pictures")
    ours, rest = parser.parse_known_args()
    CRASHING_MODULE = ours.crashing_module and os.path.abspath(ours.crashing_module)
    NO_PICTURES = ours.no_pictures
    if ours.write_doc_pictures:
        cinhost = rest[rest.index("--cinhost") + 1]
        e2e.CINHOST = os.path.abspath(cinhost)
        write_doc_pictures(ours.write_doc_pictures)
        sys.exit(0)
    sys.argv = [sys.argv[0]] + rest
    e2e.main()
