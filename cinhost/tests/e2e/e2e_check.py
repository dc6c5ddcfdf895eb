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
import struct
import subprocess
import sys

import e2e
import e2e_log
import e2e_reel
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
        status, out, err = self.check(reel, "--quiet", "--raw")
        self.assertEqual((status, err), (1, ""))
        *lines, note, summary = out.splitlines()
        # Notes are folded, one line a kind, after the problems' lines.
        self.assertEqual(note, "size_declared: 1 frame (1010) declares another file size; its pixel data is whole")
        found = {1010: ("size_declared", None)}
        for line in lines:
            m = re.match(r'^frame (\d+) "([^"]+)": (\w+): (.+)$', line)
            self.assertTrue(m, line)
            self.assertEqual(m.group(2), self.path("scan.%s.cin" % m.group(1)))
            found[int(m.group(1))] = (m.group(3), m.group(4))
        self.assertEqual({n: kind for n, (kind, _) in found.items()}, PROBLEMS)
        for frame, words in [
            (1005, "no such file"),
            (1008, "%d bytes, its pixel data ends at byte %d" % (2048 + 2 * WIDTH * HEIGHT, 2048 + 4 * WIDTH * HEIGHT)),
            (1012, "unsupported Cineon header version (only V4.5 is read) (RC_FILE_VERSION, -12)"),
            (1014, "88 x 64 where most frames are 96 x 64"),
            (1016, "the same pixels as frame 1015"),
        ]:
            self.assertEqual(found[frame][1], words)
        self.assertRegex(found[1018][1], r"^mean [\d.]+, [\d.]+, [\d.]+ against [\d.]+, [\d.]+, [\d.]+ before and "
                                         r"[\d.]+, [\d.]+, [\d.]+ after, in its shot$")
        self.assertEqual(summary, '"%s": 20 frames 1001-1020: 1 missing (1005), 1 cut short (1008), '
                                  '1 size declared (1010), 1 unreadable (1012), 1 differs (1014), '
                                  '1 repeated (1016), 1 exposure (1018)' % reel)

        # JSON Lines: one object per frame in frame order, then the summary;
        # the same from one worker and from four.
        status, out, err = self.check(reel, "--raw", "--json", "-j", "4")
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(self.check(reel, "--raw", "--json", "-j", "1")[1], out)
        *frames, last = lines_of_json(out)
        self.assertEqual([f["frame"] for f in frames], list(range(FIRST, LAST + 1)))
        for f in frames:
            self.assertEqual([p["kind"] for p in f["problems"]], [PROBLEMS[f["frame"]]] if f["frame"] in PROBLEMS else [])
        by_frame = {f["frame"]: f for f in frames}
        self.assertEqual(by_frame[1010]["problems"][0]["detail"],
                         "the header declares %d bytes, the file is %d and its pixel data is whole" %
                         (2048 + 4 * WIDTH * HEIGHT + 6144, 2048 + 4 * WIDTH * HEIGHT))
        self.assertEqual(by_frame[1005], {"frame": 1005, "path": None, "file": None, "width": None, "height": None,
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
                                                                   "exposure": 1, "cut": 0, "uniform": 0}}})

        # A frame of --frames without a file is missing too; a raised
        # threshold lets the flash through.
        status, out, _ = self.check(reel, "--raw", "--frames", "1017-1022", "--json", "--exposure-threshold", "200")
        self.assertEqual(status, 1)
        kinds = {f["frame"]: [p["kind"] for p in f["problems"]] for f in lines_of_json(out)[:-1]}
        self.assertEqual(kinds, {1017: [], 1018: [], 1019: [], 1020: [], 1021: ["missing"], 1022: ["missing"]})

    def test_clean_reels_exit_0(self):
        for n in range(1, 7):
            write_frame(self.path("clean.%d.cin" % n), n)
        status, out, err = self.check(self.path("clean.%d.cin"), "--quiet")
        self.assertEqual((status, out, err), (0, '"%s": 6 frames 1-6: no problems\n' % self.path("clean.%d.cin"), ""))
        # A frame turned upside down or mirrored has the same pixels in other
        # places: not a repeat of the frame before it.
        pixels = scene(6)
        rows = [pixels[y * WIDTH:(y + 1) * WIDTH] for y in range(HEIGHT)]
        for name, turned in [("upside-down", rows[::-1]), ("mirrored", [row[::-1] for row in rows])]:
            with self.subTest(frame=name):
                reel = self.path(name + ".%d.cin")
                write_frame(reel % 1, 6)
                cin_file(reel % 2, WIDTH, HEIGHT, sum(turned, []), cin_header(WIDTH, HEIGHT))
                self.assertEqual(self.check(reel, "--quiet"), (0, '"%s": 2 frames 1-2: no problems\n' % reel, ""))
        # A list of files is checked in the order given, numbered from 1.
        status, out, _ = self.check(*[self.path("clean.%d.cin" % n) for n in (3, 1, 2)])
        self.assertEqual((status, out), (0, "3 files: no problems\n"))
        self.assertEqual(self.check(self.path("clean.1.cin"))[:2], (0, "1 file: no problems\n"))
        # A frame that is a pipe is unreadable at once, never waited for.
        if not e2e.WINDOWS:
            os.mkfifo(self.path("clean.7.cin"))
            status, out, _ = self.check(self.path("clean.%d.cin"), "--quiet")
            self.assertEqual(status, 1)
            self.assertIn('frame 7 "%s": unreadable: is not a regular file (RC_FILE_OPEN, -10)\n'
                          % self.path("clean.7.cin"), out)
        # check measures display values, by default as with --log: a flat
        # frame's mean is its sRGB value; --raw measures the module's values.
        cin_file(self.path("flat.cin"), 4, 2, [(400, 500, 600)] * 8)
        from e2e_log import to_srgb8
        srgb = [to_srgb8(4 * (c >> 2) + 1.5) for c in (400, 500, 600)]
        for options, mean in [(["--raw"], [100, 125, 150]), ([], srgb), (["--log"], srgb),
                              (["--ref-black", "300", "--ref-white", "700"],
                               [to_srgb8(4 * (c >> 2) + 1.5, 300, 700) for c in (400, 500, 600)])]:
            with self.subTest(options=options):
                measured = lines_of_json(self.check(self.path("flat.cin"), "--json", *options)[1])[0]
                self.assertEqual((measured["mean"], measured["min"]), (mean, mean))

    def test_a_declared_size_note_alone_exits_0(self):
        """ImageMagick's Cineon headers declare 6,144 bytes more than the
        file holds, over whole pixel data: a note, not a fault."""
        for n in range(1, 5):
            e2e.write_ppm(self.path("in.ppm"), 16, 8, bytes((x * 9 + n * (x == 3)) % 256 for x in range(16 * 8 * 3)))
            imagemagick(self.path("in.ppm"), "-depth", "10", self.path("im.%d.cin" % n))
        status, out, err = self.check(self.path("im.%d.cin"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, 'size_declared: 4 frames (1-4) declare another file size; their pixel data is whole\n'
                              '"%s": 4 frames 1-4: 4 size declared (1-4)\n' % self.path("im.%d.cin"))
        status, out, err = self.check(self.path("im.%d.cin"), "--json")
        self.assertEqual(status, 0, out + err)
        *frames, summary = lines_of_json(out)
        for f in frames:
            self.assertEqual([p["kind"] for p in f["problems"]], ["size_declared"])
            self.assertRegex(f["problems"][0]["detail"], r"^the header declares \d+ bytes, the file is \d+ and its "
                                                          r"pixel data is whole$")
        self.assertEqual((summary["summary"]["problems"], summary["summary"]["notes"]), (0, 4))

    def test_the_sizes_a_header_holds_or_declares(self):
        """A frame cut before or inside the header's size fields is cut short,
        not unreadable; a declared total size of 0 or all ones declares none."""
        write_frame(self.path("whole.cin"), 1)
        whole = open(self.path("whole.cin"), "rb").read()
        pixel_end = 2048 + 4 * WIDTH * HEIGHT
        declaring = lambda size: whole[:20] + size.to_bytes(4, "big") + whole[24:]
        for name, data, problems in [
            ("cut-at-100.cin", whole[:100], [("cut_short", "100 bytes, its header alone is 2048")]),
            ("cut-at-1000.cin", whole[:1000],
             [("cut_short", "1000 bytes, its pixel data ends at byte %d" % pixel_end)]),
            ("declares-0.cin", declaring(0), []),
            ("declares-none.cin", declaring(0xFFFFFFFF), []),
            ("declares-1.cin", declaring(1), [("size_declared", "the header declares 1 bytes, the file is %d and "
                                                                "its pixel data is whole" % pixel_end)]),
        ]:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(data)
                status, out, err = self.check(self.path(name), "--json")
                self.assertEqual((status, err), (1 if problems and problems[0][0] == "cut_short" else 0, ""))
                frame = lines_of_json(out)[0]
                self.assertEqual([(p["kind"], p["detail"]) for p in frame["problems"]], problems)

    def test_a_long_list_of_ranges_ends_with_the_count_of_the_rest(self):
        """Twenty ranges are named; "and N more" counts the ranges left."""
        for n in range(3, 91, 3):
            write_frame(self.path("gaps.%d.cin" % n), n)
        status, out, _ = self.check(self.path("gaps.%d.cin"), "--frames", "1-90,95,97-98", "--quiet")
        self.assertEqual(status, 1)
        shown = ", ".join("%d-%d" % (n, n + 1) for n in range(1, 60, 3))
        self.assertEqual(out.splitlines()[-1], '"%s": 93 frames 1-90, 95, 97-98: 63 missing (%s and 12 more)'
                         % (self.path("gaps.%d.cin"), shown))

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
            ((reel, "--raw", "--log"), r"--raw and --log exclude each other"),
            ((reel, "--raw", "--sheet", "s.png", "--film-gamma", "0.5"), r"--raw leaves out"),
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


class RealReel(Folder):
    """A reel shaped like scanned film (e2e_reel.py): a black leader, three
    shots with hard cuts and big steps in exposure, grain, a fade to black
    at the end. Means are measured as the module's values (--raw)."""
    CLEAN_NOTES = {**{n: ["uniform"] for n in e2e_reel.LEADER}, **{n: ["cut"] for n in e2e_reel.CUTS}}

    def kinds(self, *args):
        status, out, err = run("check", "--raw", "--json", "--quiet", "-j", "4", *args)
        self.assertEqual(err, "")
        kinds = {f["frame"]: [p["kind"] for p in f["problems"]] for f in lines_of_json(out)[:-1]}
        return status, {n: k for n, k in kinds.items() if k}

    def test_a_clean_reel_exits_0(self):
        reel = e2e_reel.write_reel(self.dir)
        self.assertEqual(self.kinds(reel), (0, self.CLEAN_NOTES))
        # In text each kind of note is one line, its frames folded into ranges.
        status, out, err = run("check", "--raw", "--quiet", reel)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[:2], [
            "cut: 3 frames (1006, 1026, 1046) follow a cut",
            "uniform: 5 frames (1001-1005) are identical frames of one flat value (a leader, a slug)"])
        # A reel that is all notes, many of a kind: still one line each.
        status, out, _ = run("check", "--raw", "--quiet", *[self.path("reel.%04d.cin" % n) for n in (1001, 1002) * 20])
        self.assertEqual((status, out), (0, "uniform: 40 files (1-40) are identical frames of one flat value "
                                            "(a leader, a slug)\n40 files: 40 uniform (1-40)\n"))

    def test_each_planted_fault_is_found_alone(self):
        R = e2e_reel
        flash = 56  # codes: 14 levels of 255

        def write(n, **how):
            with open(self.path("reel.%04d.cin" % n), "wb") as f:
                f.write(R.frame_bytes(n, **how))

        def truncate(n):
            with open(self.path("reel.%04d.cin" % n), "r+b") as f:
                f.truncate(2048 + 2 * R.WIDTH * R.HEIGHT)

        for name, frames, plant, kind in [
            ("a one-frame flash in a shot", [1015], lambda: write(1015, shift=flash), "exposure"),
            ("a dark frame in a shot", [1035], lambda: write(1035, shift=-flash), "exposure"),
            ("a flash on the second frame after a cut", [1047], lambda: write(1047, shift=flash), "exposure"),
            ("a flash of two frames", [1017, 1018], lambda: [write(n, shift=flash) for n in (1017, 1018)], "exposure"),
            ("a black dropout", [1020], lambda: write(1020, flat=R.BLACK), "exposure"),
            ("a missing frame", [1030], lambda: os.remove(self.path("reel.1030.cin")), "missing"),
            ("a repeated frame", [1040],
             lambda: shutil.copy(self.path("reel.1039.cin"), self.path("reel.1040.cin")), "repeated"),
            ("a frame cut short", [1012], lambda: truncate(1012), "cut_short"),
            ("a frame of another size", [1050], lambda: write(1050, width=R.WIDTH - 16), "differs"),
            # Identical black frames: two in a shot are a dropout, not repeated.
            ("two black frames in a shot", [1032, 1033], lambda: [write(n, flat=R.BLACK) for n in (1032, 1033)],
             "exposure"),
        ]:
            with self.subTest(name):
                for f in os.listdir(self.dir):
                    os.remove(self.path(f))
                reel = R.write_reel(self.dir)
                plant()
                expected = dict(self.CLEAN_NOTES)
                for n in frames:
                    expected[n] = [kind]
                self.assertEqual(self.kinds(reel), (1, expected))

        # Three are a uniform run, a slug, its edges cuts: no problem.
        R.write_reel(self.dir)
        for n in (1032, 1033, 1034):
            write(n, flat=R.BLACK)
        expected = {**self.CLEAN_NOTES, 1032: ["cut", "uniform"], 1033: ["uniform"], 1034: ["uniform"], 1035: ["cut"]}
        self.assertEqual(self.kinds(reel), (0, expected))

    def test_short_reels_and_reel_ends(self):
        """A frame at an end is judged on the two frames beyond it; a reel of
        three with one flash has that frame found and no other."""
        R = e2e_reel
        shot, bright = [R.frame_bytes(n) for n in range(1010, 1014)], R.frame_bytes(1012, shift=56)
        dark, fading = [R.frame_bytes(n) for n in (1044, 1045)], [R.frame_bytes(n) for n in (1054, 1055, 1056)]
        for name, frames, options, expected in [
            ("flash in the middle of three", [shot[0], bright, shot[1]], [], {2: ["exposure"]}),
            ("flash first of three", [bright, shot[0], shot[1]], [], {1: ["exposure"]}),
            ("flash last of three", [shot[0], shot[1], bright], [], {3: ["exposure"]}),
            ("two frames: a step, no flash", [shot[0], bright], [], {2: ["cut"]}),
            ("a cut into a fade: sides that disagree", dark + fading, [], {3: ["cut"]}),
            ("a threshold above the flash", [shot[0], shot[1], bright, shot[2], shot[3]],
             ["--exposure-threshold", "15"], {}),
            ("a threshold below it", [shot[0], shot[1], bright, shot[2], shot[3]],
             ["--exposure-threshold", "12"], {3: ["exposure"]}),
            # Grain never makes the sides disagree: the strictest threshold
            # finds the flash too.
            ("a threshold of 0", [shot[0], shot[1], bright, shot[2], shot[3]],
             ["--exposure-threshold", "0"], {3: ["exposure"]}),
        ]:
            with self.subTest(name):
                files = []
                for i, data in enumerate(frames):
                    files.append(self.path("%s.%d.cin" % (name.replace(" ", "-"), i + 1)))
                    with open(files[-1], "wb") as f:
                        f.write(data)
                problems = any(k != "cut" for kinds in expected.values() for k in kinds)
                self.assertEqual(self.kinds(*files, *options), (int(problems), expected))


def sheet_size(cells, box_height):
    """The contact sheet's width and height for cells of thumbnails 128
    pixels wide: ten to a row (fewer, as few cells as there are), each row a
    thumbnail and a label."""
    margin, gap, title, label, rows, columns = 16, 10, 30, 22, (cells + 9) // 10, min(cells, 10)
    return (2 * margin + columns * 128 + (columns - 1) * gap,
            2 * margin + title + rows * (box_height + label) + (rows - 1) * gap)


def pixel(picture, x, y):
    width, _, rgb = picture
    return tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3])


def is_red(p):
    return p[0] > 180 and p[1] < 80 and p[2] < 80


class Pictures(Folder):
    def test_sheet_and_plot(self):
        reel = make_reel(self.dir)
        sheet, plot = self.path("sheet.png"), self.path("plot.png")
        status, out, err = run("check", reel, "--raw", "--sheet", sheet, "--plot", plot, "--quiet")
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

        # By default the thumbnails show the codes through the curve.
        status, _, err = run("check", reel, "--sheet", sheet, "--quiet")
        self.assertEqual(status, 1, err)
        from e2e_log import to_srgb8
        curved = read_png_rgb8(sheet)
        inside = pixel(curved, margin + box_width // 2, margin + title + 4)
        expected = tuple(to_srgb8(4 * v + 1.5) for v in (75 + WIDTH // 2, 95, 140 - WIDTH // 4))
        self.assertTrue(all(abs(a - b) < 16 for a, b in zip(inside, expected)), (inside, expected))

        # At most 500 cells: a longer reel is refused with the --sheet-every
        # that fits it, and --sheet-every puts 1 frame in so many on it.
        write_frame(self.path("long.1.cin"), 1)
        long = self.path("long.%d.cin")
        box_height = round(HEIGHT * 128 / WIDTH)
        # (frames, --sheet-every, the cells of the sheet or, refused, the --sheet-every advised)
        for frames, every, cells, advice in [("1-500", None, 500, None), ("1-501", None, None, 2),
                                             ("1-501", 2, 251, None), ("1-1001", None, None, 3),
                                             ("1-1500", 3, 500, None), ("1-1501", 3, None, 4), ("1-7", 3, 3, None)]:
            with self.subTest(frames=frames, every=every):
                if os.path.exists(sheet):
                    os.remove(sheet)
                status, out, err = run("check", long, "--frames", frames, "--sheet", sheet, "--quiet",
                                       *(("--sheet-every", str(every)) if every else ()))
                if cells:
                    self.assertEqual((status, err), (1, ""))
                    with open(sheet, "rb") as f:
                        self.assertEqual(struct.unpack(">II", f.read(24)[16:24]), sheet_size(cells, box_height))
                else:
                    self.assertEqual((status, out), (2, ""))
                    self.assertRegex(err, r"a contact sheet holds at most 500 frames; this reel has %s: add "
                                          r"--sheet-every %d\b" % (frames.split("-")[1], advice))
                    self.assertFalse(os.path.exists(sheet))

        # The plot: three lines of means over the frames, each problem
        # frame marked at the top in its kind's colour.
        picture = read_png_rgb8(plot)
        self.assertEqual(picture[:2], (PLOT_WIDTH, PLOT_HEIGHT))
        for n in range(FIRST, LAST + 1):
            with self.subTest(frame=n):
                kind = PROBLEMS.get(n)
                marker = pixel(picture, plot_x(n), PLOT_TOP - 10)
                if kind in MARKER_COLOURS:
                    self.assertTrue(near(marker, MARKER_COLOURS[kind]), (marker, kind))
                else:
                    self.assertEqual(marker, (255, 255, 255))
        column = [pixel(picture, plot_x(1002), y) for y in range(PLOT_TOP, PLOT_HEIGHT - PLOT_BOTTOM)]
        for colour in CHANNEL_COLOURS:
            self.assertTrue(any(near(p, colour) for p in column), colour)

    def test_sheet_labels_of_cuts_and_uniform_runs(self):
        """Notes are named in the cells' labels in their own colour; only a
        problem is framed in red."""
        if NO_PICTURES:
            self.skipTest("built without cairo")
        R = e2e_reel
        reel = R.write_reel(self.dir)
        with open(self.path("reel.1015.cin"), "wb") as f:
            f.write(R.frame_bytes(1015, shift=56))
        status, _, err = run("check", "--raw", "--quiet", "--sheet", self.path("sheet.png"), reel)
        self.assertEqual((status, err), (1, ""))
        picture = read_png_rgb8(self.path("sheet.png"))
        margin, gap, title, label = 16, 10, 30, 22
        for i, n in enumerate(range(R.FIRST, R.LAST + 1)):
            x = margin + (i % 10) * (R.WIDTH + gap)
            y = margin + title + (i // 10) * (R.HEIGHT + label + gap)
            with self.subTest(frame=n):
                self.assertEqual(is_red(pixel(picture, x - 2, y + R.HEIGHT // 2)), n == 1015)
                strip = [pixel(picture, x + dx, y + R.HEIGHT + dy) for dx in range(40, 120) for dy in range(4, 18)]
                self.assertEqual(any(near(p, NOTE_COLOUR, 20) for p in strip), n in RealReel.CLEAN_NOTES)

    def plot_of(self, frames):
        """The plot of a list of files holding frames (bytes)."""
        files = []
        for i, data in enumerate(frames):
            files.append(self.path("f.%d.cin" % (i + 1)))
            with open(files[-1], "wb") as f:
                f.write(data)
        status, _, err = run("check", "--raw", "--quiet", "--plot", self.path("plot.png"), *files)
        self.assertEqual(err, "")
        return status, read_png_rgb8(self.path("plot.png"))

    def test_plot_axis_legend_and_lines(self):
        if NO_PICTURES:
            self.skipTest("built without cairo")
        R = e2e_reel
        shot = [R.frame_bytes(n) for n in range(1010, 1015)]
        shot[2] = R.frame_bytes(1012, shift=56)
        status, picture = self.plot_of(shot)
        self.assertEqual(status, 1)
        # The value axis fits the reel's range (31 levels here): the lines
        # span most of the plot's height, the green line's flash of 14
        # levels a third of it.
        inside = range(PLOT_TOP, PLOT_HEIGHT - PLOT_BOTTOM)
        rows = {c: [y for y in inside for x in range(PLOT_LEFT, PLOT_WIDTH - PLOT_RIGHT, 4)
                    if near(pixel(picture, x, y), CHANNEL_COLOURS[c])] for c in range(3)}
        self.assertGreater(max(rows[2]) - min(rows[0]), 0.7 * len(inside))
        self.assertGreater(max(rows[1]) - min(rows[1]), len(inside) / 3)
        # The legend names the kinds that occur, with their markers, and no other.
        legend = {pixel(picture, x, y) for x in range(PLOT_LEFT, PLOT_WIDTH) for y in range(48, 64)}
        for kind, colour in MARKER_COLOURS.items():
            if kind != "missing":
                self.assertEqual(any(near(p, colour, 30) for p in legend), kind == "exposure", kind)
        # Three channels of one mean: each line still shows, in turns along it.
        grey = []
        for n in range(5):
            codes = [(v, v, v) for v in (400 + (i * 37) % 90 + 8 * n for i in range(16 * 8))]
            grey.append(e2e_log.cin_header(16, 8) + b"".join(
                (r << 22 | g << 12 | b << 2).to_bytes(4, "big") for r, g, b in codes))
        status, picture = self.plot_of(grey)
        self.assertEqual(status, 0)
        between = round(PLOT_LEFT + 0.4 * (PLOT_WIDTH - PLOT_LEFT - PLOT_RIGHT))  # frames 2 and 3
        band = [pixel(picture, x, y) for x in range(between - 15, between + 15) for y in inside]
        for colour in CHANNEL_COLOURS:
            self.assertTrue(any(near(p, colour) for p in band), colour)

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

    def test_a_picture_that_cannot_be_written_is_refused_before_any_work(self):
        """A sheet or plot in a folder that is not there, or on a file system
        that takes no new files, fails at once: no report, no frame read."""
        if NO_PICTURES:
            self.skipTest("a build without cairo refuses every picture")
        reel = make_reel(self.dir)
        for option, picture, trouble in [("--sheet", self.path("nodir/s.png"), "the folder \\S+ does not exist"),
                                         ("--plot", "/proc/x.png", e2e.PROC_REFUSAL)]:
            with self.subTest(picture=picture):
                status, out, err = run("check", reel, "--quiet", option, picture)
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err.strip(), r"^cinhost: \S+: cannot create.*%s \(RC_FILE_CREATE, -14\)$" % trouble)


# The plot's layout and colours.
PLOT_WIDTH, PLOT_HEIGHT, PLOT_LEFT, PLOT_RIGHT, PLOT_TOP, PLOT_BOTTOM = 1280, 500, 70, 40, 92, 58
CHANNEL_COLOURS = [(217, 38, 38), (25, 153, 25), (38, 76, 230)]
NOTE_COLOUR = (191, 179, 115)
MARKER_COLOURS = {"missing": (89, 89, 89), "cut_short": (242, 140, 0), "unreadable": (140, 51, 191),
                  "differs": (140, 89, 25), "repeated": (0, 153, 153), "exposure": (204, 0, 128)}


def plot_x(n):
    return round(PLOT_LEFT + (n - FIRST) / (LAST - FIRST) * (PLOT_WIDTH - PLOT_LEFT - PLOT_RIGHT))


def near(p, colour, within=40):
    return all(abs(a - b) < within for a, b in zip(p, colour))


def write_doc_pictures(folder):
    """The README's pictures: the generated reel (e2e_reel.py) in frames of
    128 x 72, a flash planted in frame 1015, frame 1022 missing and frame
    1029 repeating 1028; the sheet of its first 30 frames and the plot of
    all 60, reduced to 64 colours by ImageMagick to keep them small."""
    import tempfile
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for n in range(e2e_reel.FIRST, e2e_reel.LAST + 1):
            if n != 1022:
                with open(os.path.join(scratch, "scan.%04d.cin" % n), "wb") as f:
                    f.write(e2e_reel.frame_bytes(n if n != 1029 else 1028, width=128, height=72,
                                                 shift=56 if n == 1015 else 0))
        for args in [["--frames", "1001-1030", "--sheet", "sheet.png"], ["--plot", "plot.png"]]:
            done = subprocess.run([e2e.CINHOST, "check", "--raw", "scan.%04d.cin", "--quiet", *args],
                                  cwd=scratch, capture_output=True, text=True)
            print(done.stdout, end="")
            sys.stderr.write(done.stderr)
        for name in ("sheet", "plot"):
            imagemagick(os.path.join(scratch, name + ".png"), "-colors", "64",
                        "PNG8:" + os.path.join(folder, "check-%s.png" % name))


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
