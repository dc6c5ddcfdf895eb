#!/usr/bin/env python3
"""End-to-end tests of cinhost with the module built beside it.

Usage: e2e.py --cinhost PATH --make-chart PATH [--runner PATH] [--no-png]
             [unittest arguments]

--runner runs the programs through another program: an emulator (the
Windows build under Wine) or a checker (valgrind, in the memcheck stage); a
cinhost.exe is the Windows build. --no-png says that cinhost was built
without PNG support, which the tests then check is refused in plain words.

Cineon inputs come from make-chart, which also writes the upright picture
that each must give (the top 8 bits of its samples, worked out without the
filter). PNG and PPM inputs are written here; PNG outputs are decoded here.
"""
import argparse
import errno
import json
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

# The project's sample files, three folders up from this one.
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "samples")

CINHOST = None
MAKE_CHART = None
RUNNER = []
WINDOWS = False
NO_PNG = False
NO_PNG_MESSAGE = r"PNG is not supported by this build of cinhost; use \.ppm \(RC_FILE_FORMAT, -9\)$"


# ---------------------------------------------------------------- helpers

# The exit status of a group some of whose cases could not run on this
# machine (no root, no FUSE, a tool missing) and none failed: CTest shows
# such a group as skipped (SKIP_RETURN_CODE), not as passed.
SKIPPED_STATUS = 77
# Why a file cannot be made in /proc: its file system takes none, but for a
# user other than root the folder's mode refuses first.
PROC_REFUSAL = "its file system takes no new files" if os.geteuid() == 0 else "permission denied"
LACKED = []


def lacking(test, reason):
    """Skips test for what this machine lacks, which the group's exit status
    then reports; cases that do not apply on this platform skip with
    skipTest alone."""
    LACKED.append("%s: %s" % (test.id(), reason))
    test.skipTest(reason)


def run(*args, **kwargs):
    """Runs cinhost; returns (exit status, stdout, stderr)."""
    done = subprocess.run([*RUNNER, CINHOST, *args], capture_output=True, text=True, timeout=120, **kwargs)
    return done.returncode, done.stdout, done.stderr


def shown(name):
    """A file name as cinhost's messages print it: as it is when it is
    plain; else in quotes, its control characters (C0, DEL, C1) and bytes
    that are not UTF-8 as \\xNN, and quote and backslash escaped."""
    raw = os.fsencode(name)
    chars, i = [], 0
    while i < len(raw):
        for length in (1, 2, 3, 4):
            try:
                chars.append((raw[i:i + length].decode("utf-8"), raw[i:i + length]))
                break
            except UnicodeDecodeError:
                continue
        else:
            chars.append((None, raw[i:i + 1]))
            length = 1
        i += length
    control = lambda c: c is None or ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F
    if raw and not raw.startswith((b'"', b" ")) and not raw.endswith(b" ") and not any(control(c) for c, _ in chars):
        return name
    out = ""
    for c, data in chars:
        if c in ('"', "\\"):
            out += "\\" + c
        elif control(c):
            out += "".join("\\x%02x" % b for b in data)
        else:
            out += c
    return '"' + out + '"'


def default_stop_signals():
    """For the child of a test that sends stop signals: each takes its
    default action, whatever the test's caller set (nohup ignores SIGHUP, a
    shell's background job SIGINT)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def hangup_ignored():
    """For a child that is to start as nohup starts it: SIGHUP ignored."""
    default_stop_signals()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def make_chart(path, size="40x24", orientation=0, interleave=0, expect=None):
    args = [*RUNNER, MAKE_CHART, "--size", size, "--orientation", str(orientation), "--interleave", str(interleave)]
    if expect:
        args += ["--expect", expect]
    subprocess.run(args + [path], check=True, timeout=60)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert m, "not a P6 file: " + path
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def write_ppm(path, width, height, pixels, maxval=255):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n%d\n" % (width, height, maxval) + pixels)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


# The seven passes of Adam7 interlace: first column and row, then steps.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def write_png(path, width, height, color_type, depth, rows, palette=None, transparency=None, interlaced=False):
    """rows: the packed bytes of each row as PNG stores them, unfiltered;
    interlaced (whole-byte pixels only) stores them in Adam7's passes."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 1 if interlaced else 0)
    if interlaced:
        step = len(rows[0]) // width
        rows = [b"".join(rows[y][x * step:(x + 1) * step] for x in range(x0, width, dx))
                for x0, y0, dx, dy in ADAM7 if x0 < width for y in range(y0, height, dy)]
    data = b"".join(b"\0" + row for row in rows)
    body = png_chunk(b"IHDR", ihdr)
    if palette:
        body += png_chunk(b"PLTE", bytes(palette))
    if transparency:
        body += png_chunk(b"tRNS", bytes(transparency))
    body += png_chunk(b"IDAT", zlib.compress(data)) + png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + body)


def read_png_rgb8(path):
    """Decodes the 8-bit RGB, non-interlaced PNG that cinhost writes."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, color, interlace) == (8, 2, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, bpp, out, prev = 3 * width, 3, bytearray(), bytearray(3 * width)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def pattern(width, height, seed=7):
    state, out = seed, bytearray()
    for _ in range(3 * width * height):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(state >> 16 & 255)
    return bytes(out)


def paused_cinhost(test, args, env=None, **popen):
    """Starts cinhost with its test hook set to pause the conversion after 8
    rows (CINHOST_TEST_PAUSE_AFTER_ROWS) and returns it once it has paused;
    the test fails when it does not."""
    process = subprocess.Popen([*RUNNER, CINHOST, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, env=dict(os.environ, CINHOST_TEST_PAUSE_AFTER_ROWS="8", **(env or {})),
                               **popen)
    line = process.stderr.readline()
    if "test hook: paused after 8 rows" not in line:
        process.kill()
        process.wait()
        test.fail("the conversion did not pause: " + line + process.stderr.read())
    return process


def end_process_group(process):
    """Kills what is left of a process started in a session of its own
    (start_new_session), itself and its children, by its group's id."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()


class Folder(unittest.TestCase):
    """Each test works in a fresh folder of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cinhost-e2e-")
        os.chmod(self.dir, 0o755)
        # The last of the clean-ups, after those that a test adds.
        self.addCleanup(self.remove_folder)

    def remove_folder(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def run_unprivileged(self, *args):
        """Runs cinhost with args as an ordinary user and returns the
        finished process: as root, which the kernel exempts from file
        permissions, the user 'nobody' running a copy of the build in a
        folder of its own beside the test's (the build folder need not be
        open to that user). Skips the test where that user cannot run it."""
        if os.geteuid() != 0:
            return subprocess.run([*RUNNER, CINHOST, *args], capture_output=True, text=True, timeout=60)
        if not hasattr(self, "nobody"):
            self.nobody = self.unprivileged_copy()
        host, runner, kwargs = self.nobody
        try:
            return subprocess.run([*runner, host, *args], capture_output=True, text=True, timeout=60, **kwargs)
        except PermissionError as error:
            lacking(self, "cannot run as user nobody here: %s" % error)

    def unprivileged_copy(self):
        """(cinhost, runner, subprocess arguments) of the copy that nobody runs."""
        copy = tempfile.mkdtemp(prefix="cinhost-e2e-nobody-")
        os.chmod(copy, 0o755)
        self.addCleanup(shutil.rmtree, copy)
        for name in os.listdir(os.path.dirname(CINHOST)):
            if name == os.path.basename(CINHOST) or name.endswith((".so", ".dll")) or ".so." in name:
                shutil.copy(os.path.join(os.path.dirname(CINHOST), name), copy)
        runner = [shutil.copy(RUNNER[0], copy)] if RUNNER else []
        kwargs = dict(user=65534, group=65534, extra_groups=[])
        if WINDOWS:
            # Wine runs only in a prefix of the user's own, stopped when the test is done.
            home = os.path.join(copy, "home")
            os.mkdir(home)
            os.chown(home, 65534, 65534)
            kwargs["env"] = dict(os.environ, HOME=home, WINEPREFIX=os.path.join(home, "wine-prefix"))
            self.addCleanup(subprocess.run, ["wineserver", "-k"], timeout=60, **kwargs)
        return os.path.join(copy, os.path.basename(CINHOST)), runner, kwargs

    def unnamed_files_work(self):
        """Whether this folder's file system makes unnamed files (O_TMPFILE)."""
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY, 0o600))
            return True
        except OSError as error:
            if error.errno in (errno.EOPNOTSUPP, errno.EISDIR):
                return False
            raise


# ---------------------------------------------------------------- tests

class RoundTrip(Folder):
    def check_png_refused(self):
        """Without PNG support a PNG is neither read nor written, and no
        output is left behind."""
        write_png(self.path("in.png"), 1, 1, 2, 8, [bytes(3)])
        write_ppm(self.path("in.ppm"), 1, 1, bytes(3))
        self.assertEqual(run("convert", self.path("in.ppm"), self.path("mid.cin"))[0], 0)
        for args in (("in.png", "out.cin"), ("mid.cin", "out.png")):
            with self.subTest(args=args):
                status, _, err = run("convert", *map(self.path, args))
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), NO_PNG_MESSAGE)
        self.assertEqual(self.listing(), ["in.png", "in.ppm", "mid.cin"])

    def test_ppm_to_cineon_and_back_keeps_every_pixel(self):
        for width, height in [(37, 23), (1, 1), (64, 3)]:
            pixels = pattern(width, height)
            write_ppm(self.path("in.ppm"), width, height, pixels)
            self.assertEqual(run("convert", "--raw", self.path("in.ppm"), self.path("mid.cin"))[0], 0)
            self.assertEqual(os.path.getsize(self.path("mid.cin")), 2048 + 4 * width * height)
            self.assertEqual(run("convert", "--raw", self.path("mid.cin"), self.path("out.ppm"))[0], 0)
            self.assertEqual(read_ppm(self.path("out.ppm")), (width, height, pixels))

    def test_png_to_cineon_and_back_keeps_every_pixel(self):
        if NO_PNG:
            return self.check_png_refused()
        width, height = 29, 17
        pixels = pattern(width, height, seed=3)
        rows = [pixels[y * 3 * width:(y + 1) * 3 * width] for y in range(height)]
        write_png(self.path("in.png"), width, height, 2, 8, rows)
        self.assertEqual(run("convert", "--raw", self.path("in.png"), self.path("mid.cin"))[0], 0)
        self.assertEqual(run("convert", "--raw", self.path("mid.cin"), self.path("out.png"))[0], 0)
        self.assertEqual(read_png_rgb8(self.path("out.png")), (width, height, pixels))

    def test_png_saves_as_the_same_cineon_file_as_ppm_of_its_pixels(self):
        """A grainy picture of many rows, as PNG from cinhost's writer (each
        row its own filter) and from zlib's whole stream with each filter
        type, saves as the very Cineon file its PPM does, with --raw and
        with --log, whose mapping is made row by row as the rows come."""
        if NO_PNG:
            return self.check_png_refused()
        width, height = 301, 157
        grain = random.Random(11)
        pixels = bytes((x // 2 + y + grain.randint(-20, 20)) & 255 for y in range(height) for x in range(3 * width))
        write_ppm(self.path("in.ppm"), width, height, pixels)
        self.assertEqual(run("convert", "--raw", self.path("in.ppm"), self.path("in.cin"))[0], 0)
        self.assertEqual(run("convert", "--raw", self.path("in.cin"), self.path("ours.png"))[0], 0)
        rows = [pixels[y * 3 * width:(y + 1) * 3 * width] for y in range(height)]
        write_png(self.path("zlib.png"), width, height, 2, 8, rows)
        for curve in (["--raw"], ["--log"]):
            self.assertEqual(run("convert", *curve, self.path("in.ppm"), self.path("from-ppm.cin"))[0], 0)
            with open(self.path("from-ppm.cin"), "rb") as f:
                expected = f.read()
            for name in ("ours.png", "zlib.png"):
                with self.subTest(curve=curve, png=name):
                    status, _, err = run("convert", *curve, self.path(name), self.path("from-png.cin"))
                    self.assertEqual(status, 0, err)
                    with open(self.path("from-png.cin"), "rb") as f:
                        self.assertEqual(f.read(), expected)

    def test_png_written_with_each_compression_decodes_to_the_same_pixels(self):
        """Every --png-compression gives the picture's pixels, for odd and
        large widths, one row, one column, and pictures of several slices
        (the writer cuts about 256 KiB of rows per slice), whose slices run
        on several threads in a single conversion."""
        if NO_PNG:
            return self.check_png_refused()

        def mixed(width, height):
            """Noise beside flat runs and a repeated tile, so that every way
            of compressing a slice gets its turn."""
            noise, out = pattern(width, height, seed=5), bytearray()
            for y in range(height):
                row = noise[3 * width * y:3 * width * (y + 1)]
                third = 3 * (width // 3)
                out += row[:third] + bytes([y & 255]) * third + (row[:48] * width)[:3 * width - 2 * third]
            return bytes(out)

        sizes = [(1, 1), (1, 700), (700, 1), (5, 9), (1025, 3), (4099, 2), (700, 130)]
        for width, height in sizes:
            pixels = mixed(width, height)
            write_ppm(self.path("in.ppm"), width, height, pixels)
            self.assertEqual(run("convert", "--raw", self.path("in.ppm"), self.path("in.cin"))[0], 0)
            for compression in ("fast", "default", "small"):
                with self.subTest(size=(width, height), compression=compression):
                    status, _, err = run("convert", "--raw", "--png-compression", compression, self.path("in.cin"),
                                         self.path("out.png"))
                    self.assertEqual(status, 0, err)
                    self.assertEqual(read_png_rgb8(self.path("out.png")), (width, height, pixels))

    def test_png_of_any_kind_becomes_8_bit_rgb_with_alpha_dropped(self):
        if NO_PNG:
            return self.check_png_refused()
        # (name, colour type, depth, packed rows, palette, tRNS, the RGB it must give[, interlaced])
        w = 3
        grey = [0, 128, 255]
        interlaced = [pattern(w, 1, seed=y + 1) for y in range(5)]
        cases = [
            ("grey 8", 0, 8, [bytes(grey)], None, None, bytes(v for g in grey for v in (g, g, g))),
            ("grey 1", 0, 1, [bytes([0b10100000])], None, None, bytes([255] * 3 + [0] * 3 + [255] * 3)),
            ("grey 4", 0, 4, [bytes([0x0F, 0x80])], None, None, bytes([0] * 3 + [255] * 3 + [136] * 3)),
            ("palette", 3, 8, [bytes([2, 0, 1])], [10, 20, 30, 40, 50, 60, 70, 80, 90], None,
             bytes([70, 80, 90, 10, 20, 30, 40, 50, 60])),
            ("palette with tRNS", 3, 2, [bytes([0b10000100])], [10, 20, 30, 40, 50, 60, 70, 80, 90], [0, 128],
             bytes([70, 80, 90, 10, 20, 30, 40, 50, 60])),
            ("rgb with tRNS", 2, 8, [bytes(range(1, 10))], None, [0, 1, 0, 2, 0, 3], bytes(range(1, 10))),
            ("rgb 16", 2, 16, [struct.pack(">9H", *(257 * v for v in range(1, 10)))], None, None, bytes(range(1, 10))),
            ("rgba 8", 6, 8, [bytes([1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255])], None, None, bytes(range(1, 10))),
            ("grey alpha 8", 4, 8, [bytes([9, 0, 99, 50, 200, 255])], None, None, bytes([9] * 3 + [99] * 3 + [200] * 3)),
            ("grey alpha 16", 4, 16, [struct.pack(">6H", 257 * 5, 0, 257 * 6, 1, 257 * 7, 65535)], None, None,
             bytes([5] * 3 + [6] * 3 + [7] * 3)),
            # 16 bits scaled, round(V x 255 / 65535); their high bytes would be 0, 127, 255.
            ("grey 16 scaled", 0, 16, [struct.pack(">3H", 0x00FF, 0x7FFF, 0xFF00)], None, None,
             bytes([1] * 3 + [127] * 3 + [254] * 3)),
            # Five rows in Adam7's seven passes.
            ("interlaced", 2, 8, interlaced, None, None, b"".join(interlaced), True),
        ]
        for name, color, depth, rows, palette, transparency, expected, *interlace in cases:
            with self.subTest(name):
                write_png(self.path("in.png"), w, len(rows), color, depth, rows, palette, transparency, *interlace)
                status, _, err = run("convert", "--raw", self.path("in.png"), self.path("mid.cin"))
                self.assertEqual(status, 0, err)
                self.assertEqual(run("convert", "--raw", self.path("mid.cin"), self.path("out.ppm"))[0], 0)
                self.assertEqual(read_ppm(self.path("out.ppm")), (w, len(rows), expected))

    def test_ppm_with_another_maximum_value_is_scaled_to_8_bits(self):
        """Each sample V becomes round(V x 255 / maxval); 16-bit samples are
        big-endian; comments are skipped."""
        for name, header, samples, expected in [
            ("maxval 3", b"P6\n2 1\n3\n", bytes([0, 1, 3, 3, 2, 0]), [0, 85, 255, 255, 170, 0]),
            # Truncation would give 145 and 218.
            ("maxval 7", b"P6\n1 1\n7\n", bytes([1, 4, 6]), [36, 146, 219]),
            # Little-endian would give 2, 255 and 255.
            ("16 bits", b"P6\n1 1\n65535\n", struct.pack(">3H", 0x0102, 0x80FF, 0xFFFF), [1, 128, 255]),
            ("comments", b"P6\n# made by hand\n1 1\n# the range:\n255\n", bytes([9, 99, 199]), [9, 99, 199]),
        ]:
            with self.subTest(name):
                with open(self.path("in.ppm"), "wb") as f:
                    f.write(header + samples)
                status, _, err = run("convert", "--raw", self.path("in.ppm"), self.path("mid.cin"))
                self.assertEqual(status, 0, err)
                self.assertEqual(run("convert", "--raw", self.path("mid.cin"), self.path("out.ppm"))[0], 0)
                self.assertEqual(list(read_ppm(self.path("out.ppm"))[2]), expected)

    def test_every_interleave_of_the_chart_gives_its_picture(self):
        for interleave in (0, 1, 2):
            with self.subTest(interleave=interleave):
                make_chart(self.path("c.cin"), "96x40", 0, interleave, expect=self.path("want.ppm"))
                self.assertEqual(run("convert", "--raw", self.path("c.cin"), self.path("got.ppm"))[0], 0)
                self.assertEqual(read_ppm(self.path("got.ppm")), read_ppm(self.path("want.ppm")))


class Orientation(Folder):
    def test_each_orientation_code_comes_out_upright(self):
        # File codes 0-7 and undefined ones above 7; each stores the same chart.
        for code in (0, 1, 2, 3, 4, 5, 6, 7, 8, 255):
            with self.subTest(code=code):
                make_chart(self.path("c.cin"), "48x20", code, expect=self.path("want.ppm"))
                status, _, err = run("convert", "--raw", self.path("c.cin"), self.path("got.ppm"))
                self.assertEqual(status, 0, err)
                self.assertEqual(read_ppm(self.path("got.ppm")), read_ppm(self.path("want.ppm")))
                status, _, err = run("convert", "--raw", self.path("c.cin"), self.path("got.png"))
                if NO_PNG:
                    self.assertEqual(status, 1, err)
                    self.assertRegex(err.strip(), NO_PNG_MESSAGE)
                    continue
                self.assertEqual(status, 0, err)
                self.assertEqual(read_png_rgb8(self.path("got.png")), read_ppm(self.path("want.ppm")))

    def test_a_saved_file_reads_back_top_down(self):
        write_ppm(self.path("in.ppm"), 2, 2, bytes(range(12)))
        run("convert", "--raw", self.path("in.ppm"), self.path("mid.cin"))
        with open(self.path("mid.cin"), "rb") as f:
            header = f.read(2048)
            first = f.read(4)
        self.assertEqual(header[192], 0)  # left to right, top to bottom
        # The first word is the top-left pixel, red in the first sample.
        self.assertEqual(struct.unpack(">I", first)[0], (0 << 24) | (1 << 14) | (2 << 4))


class Info(Folder):
    def test_text_and_json_report_the_same_facts(self):
        make_chart(self.path("c.cin"), "5x3", orientation=1)
        status, out, err = run("info", self.path("c.cin"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "file: " + self.path("c.cin"),
            "width: 5",
            "height: 3",
            "bits_per_pixel: 24",
            "orientation: ORIENT_BOTTOM_LEFT (4)",
            "image_size: 48",
        ])
        status, out, err = run("info", self.path("c.cin"), "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), {
            "path": self.path("c.cin"), "file": self.path("c.cin"), "width": 5, "height": 3, "bits_per_pixel": 24,
            "orientation": "ORIENT_BOTTOM_LEFT", "host_orientation_code": 4, "orientation_code": 4,
            "image_size": 48})
        # host_orientation_code is the host's ORIENT_ value; orientation_code,
        # its name of 1.0 and 1.1, is kept beside it for 1.x. info --header
        # shows the file's own code (1, bottom to top) under image.
        status, out, _ = run("info", "--header", "--json", self.path("c.cin"))
        self.assertEqual((status, json.loads(out)["image"]["orientation_code"]), (0, 1))

    def test_a_file_cut_short_says_so(self):
        """The module's query reads the header alone; a file that ends before
        its pixel data says so in text and JSON (and exits 0, as its header
        is whole). A whole file, or one whose header declares another size
        over whole pixel data, has no warning."""
        make_chart(self.path("c.cin"), "40x24")
        with open(self.path("c.cin"), "rb") as f:
            whole = f.read()
        declared = bytearray(whole)
        declared[20:24] = struct.pack(">I", len(whole) + 6144)
        for name, data, warning in [
            ("cut.cin", whole[:3000], "the file is cut short: 3000 bytes, its pixel data ends at byte 5888"),
            ("header.cin", whole[:2048], "the file is cut short: 2048 bytes, its pixel data ends at byte 5888"),
            ("whole.cin", whole, None),
            ("declared.cin", bytes(declared), None),
        ]:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(data)
                status, out, err = run("info", self.path(name))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual([line for line in out.splitlines() if line.startswith("warning")],
                                 ["warning: " + warning] if warning else [])
                status, out, err = run("info", "--json", self.path(name))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(json.loads(out).get("warning"), warning)
                self.assertEqual(json.loads(out)["width"], 40)

    def test_info_of_the_sample_chart(self):
        sample = os.path.join(SAMPLES, "chart.cin")
        status, out, _ = run("info", "--json", sample)
        self.assertEqual(status, 0)
        facts = json.loads(out)
        self.assertEqual((facts["width"], facts["height"], facts["orientation_code"]), (768, 512, 1))

    def test_help_and_version(self):
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        self.assertIn("cinhost [--module PATH] convert IN OUT", out)
        status, out, _ = run("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^cinhost \d+\.\d+\.\d+\nmodule: .*cinfilter\.(so|dll)\nlimits: .*processors?.*\n$")


class Errors(Folder):
    def check(self, args, message, status=1):
        """One line on stderr that matches message, the exit status, and no
        file left in the folder beyond those that were there before."""
        before = self.listing()
        got, out, err = run(*args)
        self.assertEqual(got, status, err)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertRegex(err.strip(), message)
        self.assertEqual(self.listing(), before)

    def test_each_failure_names_the_file_and_the_result_code(self):
        make_chart(self.path("good.cin"))
        with open(self.path("good.cin"), "rb") as f:
            good = f.read()

        def cin(name, data):
            with open(self.path(name), "wb") as f:
                f.write(data)
            return self.path(name)

        os.mkdir(self.path("folder.cin"))
        text = cin("text.cin", b"plain text, not an image\n" * 100)
        # Smaller than a header: another file, or the start of a Cineon file.
        tiny = cin("tiny.cin", b"hello")
        three = cin("three.cin", good[:3])
        start = cin("start.cin", good[:100])
        short_header = cin("short-header.cin", good[:600])
        short_pixels = cin("short-pixels.cin", good[:-1])
        version = cin("version.cin", good[:24] + b"V4.6" + good[28:])
        eight_bits = cin("eight.cin", good[:198] + b"\x08" + good[199:])
        interleave = cin("interleave.cin", good[:680] + b"\x03" + good[681:])
        huge = cin("huge.cin", good[:200] + struct.pack(">II", 65536, 65536) + good[208:])
        empty = cin("empty.cin", good[:200] + struct.pack(">II", 0, 24) + good[208:])
        not_png = cin("bad.png", b"GIF89a not a PNG")
        png_good = self.path("good.png")
        write_png(png_good, 4, 4, 2, 8, [bytes(12)] * 4)
        with open(png_good, "rb") as f:
            png_bytes = f.read()
        png_crc = cin("crc.png", png_bytes[:29] + bytes([png_bytes[29] ^ 1]) + png_bytes[30:])
        idat = png_bytes.index(b"IDAT")
        idat_crc_end = idat + 4 + struct.unpack(">I", png_bytes[idat - 4:idat])[0] + 4
        png_idat_crc = cin("idat-crc.png", png_bytes[:idat_crc_end - 1] + bytes([png_bytes[idat_crc_end - 1] ^ 1]) +
                           png_bytes[idat_crc_end:])
        png_short = cin("short.png", png_bytes[:45])
        text_chunk = b"tEXt" + b"Comment\0scanned reel 4"
        png_text_first = cin("text-first.png", png_bytes[:8] + struct.pack(">I", len(text_chunk) - 4) + text_chunk +
                             struct.pack(">I", zlib.crc32(text_chunk)) + png_bytes[8:])
        write_png(self.path("index.png"), 3, 1, 3, 8, [bytes([0, 1, 5])], palette=[10, 20, 30, 40, 50, 60])
        ppm_magic = cin("p5.ppm", b"P5\n2 2\n255\n" + bytes(4))
        ppm_header = cin("header.ppm", b"P6\n2 x\n255\n" + bytes(12))
        ppm_short = cin("short.ppm", b"P6\n2 2\n255\n" + bytes(11))
        ppm_range = cin("range.ppm", b"P6\n1 1\n3\n" + bytes([0, 4, 0]))
        out = self.path("out.ppm")
        cases = [
            (("info", self.path("missing.cin")), r"missing\.cin: no such file \(RC_FILE_OPEN, -10\)$"),
            (("convert", self.path("missing.cin"), out), r"missing\.cin: no such file \(RC_FILE_OPEN, -10\)$"),
            (("convert", self.path("missing.png"), self.path("o.cin")), r"missing\.png: no such file \(RC_FILE_OPEN, -10\)$"),
            (("info", self.path("folder.cin")), r"folder\.cin: is a folder, not a file \(RC_FILE_OPEN, -10\)$"),
            (("convert", self.path("folder.cin"), out), r"folder\.cin: is a folder, not a file \(RC_FILE_OPEN, -10\)$"),
            (("info", text), r"^cinhost: .*text\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$"),
            (("convert", text, out), r"text\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$"),
            (("info", tiny), r"tiny\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$"),
            (("convert", tiny, out), r"tiny\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$"),
            (("info", three), r"three\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$"),
            (("info", start), r"start\.cin: file is cut short \(RC_FILE_READ, -7\)$"),
            (("convert", start, out), r"start\.cin: file is cut short \(RC_FILE_READ, -7\)$"),
            (("info", short_header), r"short-header\.cin: file is cut short \(RC_FILE_READ, -7\)$"),
            (("convert", short_pixels, out), r"short-pixels\.cin: file is cut short \(RC_FILE_READ, -7\)$"),
            (("info", version), r"version\.cin: unsupported Cineon header version .*\(RC_FILE_VERSION, -12\)$"),
            (("convert", eight_bits, out), r"eight\.cin: channel 1 is not 10 bits per sample \(RC_BITS_PER_PIXEL, -27\)$"),
            (("convert", interleave, out), r"interleave\.cin: unsupported interleave code 3 .*\(RC_FILE_FORMAT, -9\)$"),
            (("info", huge), r"huge\.cin: image too large: 65536 x 65536 pixels .*\(RC_FILE_FORMAT, -9\)$"),
            (("convert", empty, out), r"empty\.cin: image has no pixels \(0 x 24\) \(RC_FILE_FORMAT, -9\)$"),
            (("convert", not_png, self.path("o.cin")), r"bad\.png: not a PNG file \(RC_FILE_FORMAT, -9\)$"),
            (("convert", png_crc, self.path("o.cin")), r"crc\.png: bad PNG file: .*\(RC_FILE_FORMAT, -9\)$"),
            (("convert", png_idat_crc, self.path("o.cin")), r"idat-crc\.png: bad PNG file: .*\(RC_FILE_FORMAT, -9\)$"),
            (("convert", png_short, self.path("o.cin")), r"short\.png: file is cut short \(RC_FILE_READ, -7\)$"),
            (("convert", png_text_first, self.path("o.cin")),
             r"text-first\.png: bad PNG file: missing IHDR \(RC_FILE_FORMAT, -9\)$"),
            (("convert", self.path("index.png"), self.path("o.cin")),
             r"index\.png: bad PNG file: a palette index lies past the palette's 2 entries \(RC_FILE_FORMAT, -9\)$"),
            (("convert", ppm_magic, self.path("o.cin")), r"p5\.ppm: not a binary PPM \(P6\) file \(RC_FILE_FORMAT, -9\)$"),
            (("convert", ppm_header, self.path("o.cin")), r"header\.ppm: bad PPM header \(RC_FILE_FORMAT, -9\)$"),
            (("convert", ppm_short, self.path("o.cin")), r"short\.ppm: file is cut short \(RC_FILE_READ, -7\)$"),
            (("convert", ppm_range, self.path("o.cin")), r"range\.ppm: bad PPM file: .*\(RC_FILE_FORMAT, -9\)$"),
            (("convert", self.path("good.cin"), self.path("no/such/folder/o.ppm")),
             r"o\.ppm: cannot create: the folder \S*no/such/folder does not exist \(RC_FILE_CREATE, -14\)$"),
            (("convert", self.path("good.cin"), self.path("folder.cin")), r"usage|one side", 2),
            (("--module", self.path("missing.so"), "info", self.path("good.cin")),
             r"missing\.so: cannot load the filter module: .*\(RC_FILE_OPEN, -10\)$"),
            (("--module", text, "info", self.path("good.cin")),
             r"text\.cin: cannot load the filter module: .*\(RC_FILE_OPEN, -10\)$"),
        ]
        if not WINDOWS:
            # A FIFO without a writer: a Cineon input that waited for one would never end.
            pipe = self.path("pipe.cin")
            os.mkfifo(pipe)
            cases += [
                (("info", pipe), r"pipe\.cin: is not a regular file \(RC_FILE_OPEN, -10\)$"),
                (("convert", pipe, out), r"pipe\.cin: is not a regular file \(RC_FILE_OPEN, -10\)$"),
                (("info", "/dev/zero"), r"/dev/zero: is not a regular file \(RC_FILE_OPEN, -10\)$"),
                # A folder that is there but takes no new files, and a file
                # where the folder would be.
                (("convert", self.path("good.cin"), "/proc/o.png"),
                 r"/proc/o\.png: cannot create a file in the folder /proc: %s \(RC_FILE_CREATE, -14\)$" % PROC_REFUSAL),
                (("convert", self.path("good.cin"), os.path.join(text, "o.ppm")),
                 r"o\.ppm: cannot create: \S*text\.cin is not a folder \(RC_FILE_CREATE, -14\)$"),
            ]
        for case in cases:
            args, message = case[0], case[1]
            # A PNG that is there is refused by a build without PNG (a missing
            # one is missing first, in every build).
            if NO_PNG and args[0] == "convert" and args[1].endswith(".png") and os.path.exists(args[1]):
                message = NO_PNG_MESSAGE
            with self.subTest(args=args[0:2]):
                self.check(args, message, *case[2:])

    def test_a_png_damaged_in_its_last_row_is_refused_as_a_small_one_is(self):
        """A fault found only after the rows before it have gone to the
        save (a filter type past Paeth, in the last of many rows; a file cut
        in its last chunk): the same failure as in a small file, and no
        output left, with --raw and with --log."""
        width, height = 400, 200
        grain = random.Random(5)
        raw = bytearray()
        for y in range(height):
            raw.append(9 if y == height - 1 else y % 5)
            raw += bytes(grain.randrange(256) for _ in range(3 * width))
        head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        with open(self.path("late.png"), "wb") as f:
            f.write(head + png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b""))
        raw[-(3 * width + 1)] = 0
        whole = head + png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b"")
        with open(self.path("cut.png"), "wb") as f:
            f.write(whole[:len(whole) - 20])
        for curve in ("--raw", "--log"):
            # The words are libpng's (the Windows Imaging Component's on Windows).
            for name, message in [("late.png", r"late\.png: bad PNG file: .*\(RC_FILE_FORMAT, -9\)$"),
                                  ("cut.png", r"cut\.png: file is cut short \(RC_FILE_READ, -7\)$")]:
                with self.subTest(curve=curve, png=name):
                    self.check(("convert", curve, self.path(name), self.path("o.cin")),
                               NO_PNG_MESSAGE if NO_PNG else message)

    def test_a_module_without_the_entry_points_is_refused(self):
        names = [name for name in ("libhostkernel.so", "hostkernel.dll")
                 if os.path.exists(os.path.join(os.path.dirname(CINHOST), name))]
        self.assertEqual(len(names), 1, "no kernel library beside cinhost")
        kernel = os.path.join(os.path.dirname(CINHOST), names[0])
        make_chart(self.path("good.cin"))
        self.check(("--module", kernel, "info", self.path("good.cin")),
                   re.escape(names[0]) + r": not a Cineon filter module: it has no entry point fltInfo \(RC_FILE_FORMAT, -9\)$")

    def test_usage_errors_exit_with_status_2(self):
        make_chart(self.path("good.cin"))
        good = self.path("good.cin")
        for args, message in [
            ((), r"no command given"),
            (("frob",), r"unknown command frob"),
            (("info",), r"info takes one file"),
            (("convert", good), r"convert takes an input and an output file"),
            (("convert", good, self.path("out.bmp")), r"out\.bmp: unknown extension; use \.cin, \.png or \.ppm"),
            (("convert", self.path("in.tiff"), self.path("out.cin")), r"in\.tiff: unknown extension"),
            (("convert", good, self.path("out")), r"out: unknown extension"),
            (("convert", self.path("a.png"), self.path("b.ppm")), r"a\.png to \S*b\.ppm: one side of a conversion must be \.cin"),
            (("convert", good, self.path("b.ppm"), "--json"), r"--json goes with info and check only"),
            (("--bogus", "info", good), r"unknown option --bogus"),
            (("info", good, "--module"), r"--module needs a file name"),
            (("convert", good, self.path("o.png"), "--png-compression", "best"),
             r"--png-compression takes fast, default or small"),
            (("convert", good, self.path("o.png"), "--png-compression"), r"--png-compression needs a value"),
            (("info", good, "--png-compression=small"), r"--png-compression goes with convert only"),
        ]:
            with self.subTest(args=args):
                self.check(args, r"^cinhost: (\S*/)?" + message + r".*\(see 'cinhost --help'\)$", status=2)

    def test_no_permission(self):
        """An input the user may not read, and a folder the user may not
        write, also through a link: the folder named is the one the file
        would be in."""
        make_chart(self.path("good.cin"))
        os.chmod(self.path("good.cin"), 0o644)
        shutil.copy(self.path("good.cin"), self.path("locked.cin"))
        os.chmod(self.path("locked.cin"), 0)
        os.mkdir(self.path("shut"))
        os.chmod(self.path("shut"), 0o555)
        locked = "cinhost: %s: cannot open: permission denied (RC_FILE_OPEN, -10)" % shown(self.path("locked.cin"))
        shut = "cinhost: %s: cannot create a file in the folder " + shown(self.path("shut")) + \
               ": permission denied (RC_FILE_CREATE, -14)"
        cases = [
            (("info", self.path("locked.cin")), locked),
            (("convert", self.path("locked.cin"), self.path("o.ppm")), locked),
            (("convert", self.path("good.cin"), self.path("shut/o.ppm")), shut % shown(self.path("shut/o.ppm"))),
        ]
        if not WINDOWS:
            os.symlink("shut/o.ppm", self.path("link.ppm"))
            cases.append((("convert", self.path("good.cin"), self.path("link.ppm")), shut % shown(self.path("link.ppm"))))
        for args, message in cases:
            with self.subTest(args=args):
                done = self.run_unprivileged(*args)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [message])
                self.assertEqual(os.listdir(self.path("shut")), [])
                self.assertFalse(os.path.exists(self.path("o.ppm")))


def limit_file_size():
    # Writes past 64 KiB fail (EFBIG) instead of raising SIGXFSZ.
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))


class Atomic(Folder):
    def test_failed_conversion_leaves_existing_target_untouched(self):
        make_chart(self.path("cut.cin"))
        with open(self.path("cut.cin"), "r+b") as f:
            f.truncate(3000)
        for target in ("old.ppm", "old.png"):
            with open(self.path(target), "wb") as f:
                f.write(b"precious")
            status, _, err = run("convert", self.path("cut.cin"), self.path(target))
            self.assertEqual(status, 1, err)
            with open(self.path(target), "rb") as f:
                self.assertEqual(f.read(), b"precious")
        self.assertEqual(self.listing(), ["cut.cin", "old.png", "old.ppm"])

    def test_write_failure_midway_removes_the_temporary_file(self):
        # Each output outgrows the file size limit while it is being written.
        make_chart(self.path("big.cin"), "256x128")
        write_ppm(self.path("big.ppm"), 256, 128, pattern(256, 128))
        for source, target, message in [
            ("big.cin", "old.ppm", r"old\.ppm: cannot write the file .*\(RC_FILE_WRITE, -5\)$"),
            ("big.ppm", "old.cin", r"old\.cin: cannot write the file .*\(RC_FILE_WRITE, -5\)$"),
        ]:
            with self.subTest(target=target):
                with open(self.path(target), "wb") as f:
                    f.write(b"precious")
                before = self.listing()
                status, _, err = run("convert", self.path(source), self.path(target), preexec_fn=limit_file_size)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), message)
                self.assertEqual(self.listing(), before)
                with open(self.path(target), "rb") as f:
                    self.assertEqual(f.read(), b"precious")

    def test_successful_conversion_replaces_a_longer_target_whole(self):
        write_ppm(self.path("in.ppm"), 2, 2, bytes(range(12)))
        with open(self.path("out.cin"), "wb") as f:
            f.write(b"\xff" * 100000)
        self.assertEqual(run("convert", self.path("in.ppm"), self.path("out.cin"))[0], 0)
        self.assertEqual(os.path.getsize(self.path("out.cin")), 2048 + 16)
        self.assertEqual(self.listing(), ["in.ppm", "out.cin"])


def main():
    global CINHOST, MAKE_CHART, RUNNER, WINDOWS, NO_PNG
    parser = argparse.ArgumentParser()
    parser.add_argument("--cinhost", required=True)
    parser.add_argument("--make-chart", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--no-png", action="store_true")
    args, rest = parser.parse_known_args()
    CINHOST, MAKE_CHART = os.path.abspath(args.cinhost), os.path.abspath(args.make_chart)
    RUNNER = [os.path.abspath(args.runner)] if args.runner else []
    WINDOWS = CINHOST.endswith(".exe")
    NO_PNG = args.no_png
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    if not program.result.wasSuccessful():
        sys.exit(1)
    if LACKED:
        print("skipped for what this machine lacks:\n  " + "\n  ".join(LACKED), file=sys.stderr)
        sys.exit(SKIPPED_STATUS)


if __name__ == "__main__":
    main()
