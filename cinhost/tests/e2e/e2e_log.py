#!/usr/bin/env python3
"""End-to-end tests of cinhost's printing-density log conversion (the
default of convert, also named --log; --raw keeps the codes) and of its
header dump (info --header). Run like e2e.py; ImageMagick's
`convert` is the independent reference for the log curve."""
import json
import math
import os
import shutil
import struct
import subprocess

import e2e
from e2e import Folder, run, make_chart, read_ppm, read_png_rgb8, write_ppm

SAMPLES = e2e.SAMPLES


def cin_header(width, height, **fields):
    """A 2048-byte header of three 10-bit channels, pixel interleaved;
    fields maps a file offset to the bytes stored there."""
    h = bytearray(2048)
    h[0:4] = b"\x80\x2a\x5f\xd7"
    struct.pack_into(">IIIII", h, 4, 2048, 1024, 1024, 0, 2048 + 4 * width * height)
    h[24:28] = b"V4.5"
    h[193] = 3
    for n in range(3):
        at = 196 + 28 * n
        h[at + 1], h[at + 2] = n + 1, 10
        struct.pack_into(">II", h, at + 4, width, height)
    h[681] = 5
    for offset, data in fields.items():
        h[int(offset):int(offset) + len(data)] = data
    return bytes(h)


def cin_file(path, width, height, pixels, header=None):
    """pixels: (red, green, blue) 10-bit codes, row by row."""
    words = b"".join(struct.pack(">I", r << 22 | g << 12 | b << 2) for r, g, b in pixels)
    with open(path, "wb") as f:
        f.write((header or cin_header(width, height)) + words)


def cin_codes(path):
    """The (red, green, blue) codes of a pixel-interleaved 10-bit file."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack(">I", data[4:8])
    words = struct.unpack(">%dI" % ((len(data) - offset) // 4), data[offset:])
    return [(w >> 22 & 1023, w >> 12 & 1023, w >> 2 & 1023) for w in words]


def to_srgb8(code, black=95, white=685, gamma=0.6):
    """The curve straight from its formula, in floating point."""
    offset = 10 ** ((black - white) * 0.002 / gamma)
    linear = min(1.0, max(0.0, (10 ** ((code - white) * 0.002 / gamma) - offset) / (1 - offset)))
    srgb = 12.92 * linear if linear <= 0.0031308 else 1.055 * linear ** (1 / 2.4) - 0.055
    return round(255 * srgb)


def to_code(srgb8, black=95, white=685, gamma=0.6):
    s = srgb8 / 255
    linear = s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
    offset = 10 ** ((black - white) * 0.002 / gamma)
    return white + math.log10(linear * (1 - offset) + offset) * gamma / 0.002


def imagemagick(*args):
    subprocess.run([shutil.which("convert") or "convert", *args], check=True, timeout=120, capture_output=True)


# The curve is the default; --log names it.
CURVE_SPELLINGS = [(), ("--log",)]


class LogConversion(Folder):
    def decode(self, cin, *options, spelling=()):
        status, _, err = run("convert", cin, self.path("out.ppm"), *spelling, *options)
        self.assertEqual(status, 0, err)
        return read_ppm(self.path("out.ppm"))[2]

    def test_formula_at_fixed_codes(self):
        """Each code is known only to within 4 (the module gives its top 8
        bits) and is converted from the middle of that interval."""
        codes = [95, 685, 400, 0, 1023]
        cin_file(self.path("c.cin"), len(codes), 1, [(c, c, c) for c in codes])
        got = self.decode(self.path("c.cin"))[::3]
        self.assertEqual((got[0], got[1]), (0, 255))
        self.assertEqual(list(got), [to_srgb8(4 * (c >> 2) + 1.5) for c in codes])
        self.assertEqual(got[2], 91)
        # Other parameters move black and white.
        got = self.decode(self.path("c.cin"), "--ref-black", "400", "--ref-white", "1000", "--film-gamma", "1.2")[::3]
        self.assertEqual(list(got), [to_srgb8(4 * (c >> 2) + 1.5, 400, 1000, 1.2) for c in codes])
        self.assertEqual((got[3], got[4]), (0, 255))
        if not e2e.NO_PNG:
            # The PNG path converts the same way.
            status, _, err = run("convert", self.path("c.cin"), self.path("out.png"), "--log")
            self.assertEqual(status, 0, err)
            self.assertEqual(read_png_rgb8(self.path("out.png"))[2], self.decode(self.path("c.cin")))

    def test_formula_at_every_code(self):
        """Every code 0-1023 in each channel, for the default curve and two
        others, each as the formula gives it from the middle of its
        interval."""
        every = [(c, (c + 341) % 1024, (c + 682) % 1024) for c in range(1024)]
        cin_file(self.path("every.cin"), 1024, 1, every)
        for curve, spelling in [((), ()), ((), ("--log",)), ((400, 1000, 1.2), ()), ((0, 1023, 0.45), ("--log",))]:
            with self.subTest(curve=curve, spelling=spelling):
                options = [] if not curve else ["--ref-black", str(curve[0]), "--ref-white", str(curve[1]),
                                                "--film-gamma", str(curve[2])]
                got = self.decode(self.path("every.cin"), *options, spelling=spelling)
                want = [to_srgb8(4 * (c >> 2) + 1.5, *curve) for pixel in every for c in pixel]
                self.assertEqual(list(got), want)

    def test_load_agrees_with_imagemagick_decode(self):
        """Against ImageMagick's decode of the same files, 8-bit output: a file
        of every code 0-1023 in each channel, and a log file that ImageMagick
        itself wrote from a 16-bit sRGB ramp."""
        every = [(c, (c + 341) % 1024, (c + 682) % 1024) for c in range(1024)]
        cin_file(self.path("every.cin"), 1024, 1, every)
        ramp = b"".join(struct.pack(">3H", v, 65535 - v, v // 2) for v in range(0, 65536, 16))
        write_ppm(self.path("ramp.ppm"), 4096, 1, ramp, maxval=65535)
        imagemagick(self.path("ramp.ppm"), "-depth", "10", self.path("written.cin"))
        for name in ("every.cin", "written.cin"):
            with self.subTest(name):
                imagemagick(self.path(name), "-depth", "8", self.path("im.ppm"))
                theirs = read_ppm(self.path("im.ppm"))[2]
                ours = self.decode(self.path(name))
                worst = max(abs(a - b) for a, b in zip(ours, theirs))
                self.assertLessEqual(worst, 3, "largest difference from ImageMagick, levels of 255")

    def test_save_is_the_inverse_and_agrees_with_imagemagick(self):
        """Every 8-bit sRGB value in each channel, saved through the curve and by
        ImageMagick: each code within 6 of ImageMagick's, each the top 8
        bits of the rounded code of the formula."""
        pixels = bytes(v for s in range(256) for v in (s, 255 - s, (s * 7) % 256))
        write_ppm(self.path("in.ppm"), 256, 1, pixels)
        imagemagick(self.path("in.ppm"), "-depth", "10", self.path("theirs.cin"))
        theirs = [c for pixel in cin_codes(self.path("theirs.cin")) for c in pixel]
        for spelling in CURVE_SPELLINGS:
            with self.subTest(spelling=spelling):
                status, _, err = run("convert", self.path("in.ppm"), self.path("ours.cin"), *spelling)
                self.assertEqual(status, 0, err)
                ours = [c for pixel in cin_codes(self.path("ours.cin")) for c in pixel]
                self.assertEqual(ours, [4 * (min(1023, round(to_code(s))) >> 2) for s in pixels])
                worst = max(abs(a - b) for a, b in zip(ours, theirs))
                self.assertLessEqual(worst, 6, "largest difference from ImageMagick's codes")
        # ImageMagick shows the saved file as the picture it was saved from
        # (codes hold 8 bits: a few levels off in the lights); the codes of
        # --raw it shows as another picture.
        for options, fits in [((), True), (("--raw",), False)]:
            with self.subTest(options=options):
                status, _, err = run("convert", self.path("in.ppm"), self.path("ours.cin"), *options)
                self.assertEqual(status, 0, err)
                imagemagick(self.path("ours.cin"), "-depth", "8", self.path("back.ppm"))
                worst = max(abs(a - b) for a, b in zip(read_ppm(self.path("back.ppm"))[2], pixels))
                self.assertEqual(worst <= 4, fits, "largest difference of ImageMagick's decode: %d" % worst)
        # Reference black and white are where sRGB 0 and 255 land.
        status, _, err = run("convert", self.path("in.ppm"), self.path("other.cin"), "--log",
                             "--ref-black", "200", "--ref-white", "800")
        self.assertEqual(status, 0, err)
        self.assertEqual(cin_codes(self.path("other.cin"))[0][0], 200)
        self.assertEqual(cin_codes(self.path("other.cin"))[255][0], 800)

    def test_log_sample(self):
        """samples/chart-log.cin is what make-chart --log writes; with --raw it
        shows the flat picture of a log file, by default the chart's colours."""
        subprocess.run([*e2e.RUNNER, e2e.MAKE_CHART, "--log", self.path("chart-log.cin")], check=True, timeout=60)
        with open(self.path("chart-log.cin"), "rb") as f, open(os.path.join(SAMPLES, "chart-log.cin"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "samples/chart-log.cin differs from make-chart --log")
        status, _, err = run("convert", "--raw", self.path("chart-log.cin"), self.path("raw.ppm"))
        self.assertEqual(status, 0, err)
        width, _, raw = read_ppm(self.path("raw.ppm"))
        srgb = self.decode(self.path("chart-log.cin"))
        white_bar, black_bar = 3 * (width * 100 + 60), 3 * (width * 100 + 740)
        self.assertEqual((raw[white_bar:white_bar + 3], raw[black_bar:black_bar + 3]), (bytes([171] * 3), bytes([23] * 3)))
        self.assertEqual((srgb[white_bar:white_bar + 3], srgb[black_bar:black_bar + 3]), (bytes([255] * 3), bytes(3)))

    def test_raw_keeps_the_codes_both_ways(self):
        """--raw: each code loads as its top 8 bits, each 8-bit value saves as
        the code 4v, through PPM and PNG alike."""
        every = [(c, (c + 341) % 1024, (c + 682) % 1024) for c in range(1024)]
        cin_file(self.path("every.cin"), 1024, 1, every)
        pixels = bytes(v for s in range(256) for v in (s, 255 - s, (s * 7) % 256))
        write_ppm(self.path("in.ppm"), 256, 1, pixels)
        kinds = ["ppm"] if e2e.NO_PNG else ["ppm", "png"]
        for kind in kinds:
            with self.subTest(kind=kind):
                status, _, err = run("convert", "--raw", self.path("every.cin"), self.path("out." + kind))
                self.assertEqual(status, 0, err)
                got = (read_ppm if kind == "ppm" else read_png_rgb8)(self.path("out." + kind))[2]
                self.assertEqual(list(got), [c >> 2 for pixel in every for c in pixel])
                source = self.path("in.ppm")
                if kind == "png":
                    source = self.path("in.png")
                    e2e.write_png(source, 256, 1, 2, 8, [pixels])
                status, _, err = run("convert", "--raw", source, self.path("saved.cin"))
                self.assertEqual(status, 0, err)
                self.assertEqual([c for pixel in cin_codes(self.path("saved.cin")) for c in pixel],
                                 [4 * v for v in pixels])

    def test_parameters_are_validated(self):
        make_chart(self.path("c.cin"))
        write_ppm(self.path("in.ppm"), 1, 1, bytes(3))
        c, ppm = self.path("c.cin"), self.path("in.ppm")
        for args, message in [
            (("convert", c, "o.ppm", "--log", "--ref-black", "-1"), r"0 <= black < white <= 1023"),
            (("convert", c, "o.ppm", "--log", "--ref-white", "1024"), r"0 <= black < white <= 1023"),
            (("convert", ppm, "o.cin", "--log", "--ref-black", "700"), r"0 <= black < white <= 1023"),
            (("convert", c, "o.ppm", "--log", "--ref-black", "300", "--ref-white", "300"), r"black < white"),
            (("convert", c, "o.ppm", "--log", "--film-gamma", "0"), r"film gamma must be a number above 0"),
            (("convert", c, "o.ppm", "--log", "--film-gamma", "-0.6"), r"film gamma must be a number above 0"),
            (("convert", c, "o.ppm", "--log", "--film-gamma", "nan"), r"--film-gamma needs a number, not 'nan'"),
            (("convert", c, "o.ppm", "--log", "--ref-white", "high"), r"--ref-white needs a number, not 'high'"),
            (("convert", c, "o.ppm", "--log", "--ref-black", "9x"), r"--ref-black needs a number"),
            (("convert", c, "o.ppm", "--log", "--film-gamma"), r"--film-gamma needs a number"),
            (("convert", c, "o.ppm", "--raw", "--film-gamma", "0.7"), r"which --raw leaves out"),
            (("convert", ppm, "o.cin", "--ref-white", "600", "--raw"), r"which --raw leaves out"),
            (("convert", c, "o.ppm", "--raw", "--log"), r"--raw and --log exclude each other"),
            (("convert", "--raw", "--film-gamma", "0.7", "--to", "png", c, "out/"), r"which --raw leaves out"),
            (("info", c, "--raw"), r"--raw goes with convert and check only"),
            (("info", c, "--ref-black", "90"), r"--ref-black goes with convert and check only"),
            (("info", c, "--log"), r"--log goes with convert and check only"),
            (("convert", c, "o.ppm", "--header"), r"--header goes with info only"),
        ]:
            with self.subTest(args=args):
                before = self.listing()
                status, out, err = run(*args, cwd=self.dir)
                self.assertEqual((status, out), (2, ""), err)
                self.assertRegex(err.strip(), r"^cinhost: .*" + message + r".*\(see 'cinhost --help'\)$")
                self.assertEqual(self.listing(), before)


# Every field of every block, each a value of its own.
FILLED = {
    32: b"scan.0001.cin", 132: b"2026:12:23", 144: b"14:30:05UTC",
    192: bytes([1]),
    420: struct.pack(">8f", 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06),
    452: b"reel 7, take 2",
    680: bytes([0, 5, 0, 1]) + struct.pack(">II", 8, 16),
    712: struct.pack(">iI", -12, 34), 720: b"A001C003.cin", 820: b"2026:12:22", 832: b"09:15:00",
    844: b"Film scanner 4K", 908: b"FS-4", 940: b"SN 000123", 972: struct.pack(">3f", 6.5, 6.25, 1.7),
    1024: bytes([1, 2, 3]), 1028: struct.pack(">II", 123456, 7890), 1036: b"Academy 35mm",
    1068: struct.pack(">If", 86400, 24.0), 1076: b"F000123",
    1108: b"Scene 12 Take 3\x1b[2J\x07\xe9\\\"end\"",
}
for n in range(3):
    FILLED[196 + 28 * n + 12] = struct.pack(">4f", 0.0, 0.0, 1023.0, 2.048)

# Every field that can say so says undefined.
UNDEFINED = {
    4: b"\xff" * 20, 32: b"\0" * 124,
    192: b"\xff", 196: b"\xff\xff\xff\x00" + b"\xff" * 8 + b"\x7f\x80\x00\x00" * 4, 420: b"\x7f\x80\x00\x00" * 8,
    680: b"\xff" * 12,
    712: b"\x80\x00\x00\x00" * 2, 972: b"\x7f\x80\x00\x00" * 3,
    1024: b"\xff\xff\xff\x00" + b"\xff" * 8, 1068: b"\xff\xff\xff\xff\x7f\x80\x00\x00",
}


class HeaderDump(Folder):
    def dump(self, path, *options):
        status, out, err = run("info", path, "--header", *options)
        self.assertEqual((status, err), (0, ""))
        self.assertFalse([c for c in out if ord(c) < 32 and c != "\n" or ord(c) >= 127], "unsafe characters in output")
        return json.loads(out) if options else out.splitlines()

    def test_every_block_filled(self):
        cin_file(self.path("f.cin"), 4, 2, [(1, 2, 3)] * 8, cin_header(4, 2, **{str(k): v for k, v in FILLED.items()}))
        h = self.dump(self.path("f.cin"), "--json")
        self.assertEqual((h["path"], h["header_bytes"], h["warnings"]), (self.path("f.cin"), 2048, []))
        self.assertEqual(h["file"], {
            "magic": "802A5FD7", "image_data_offset": 2048, "generic_header_length": 1024,
            "industry_header_length": 1024, "user_data_length": 0, "declared_file_size": 2080,
            "actual_file_size": 2080, "version": "V4.5", "file_name": "scan.0001.cin",
            "creation_date": "2026:12:23", "creation_time": "14:30:05UTC"})
        image = h["image"]
        self.assertEqual((image["orientation_code"], image["orientation"], image["channel_count"]),
                         (1, "left to right, bottom to top", 3))
        self.assertEqual(image["channels"][2], {
            "designator": [0, 3], "bits_per_sample": 10, "pixels_per_line": 4, "lines_per_image": 2,
            "minimum_data_value": 0, "minimum_quantity": 0, "maximum_data_value": 1023, "maximum_quantity": 2.048})
        self.assertEqual((image["white_point"], image["blue_primary"], image["label"]),
                         ([0.3127, 0.329], [0.15, 0.06], "reel 7, take 2"))
        self.assertEqual(h["data_format"], {"interleave": 0, "packing": 5, "signedness": 0, "image_sense": 1,
                                            "end_of_line_padding": 8, "end_of_channel_padding": 16})
        self.assertEqual(h["origination"], {
            "x_offset": -12, "y_offset": 34, "file_name": "A001C003.cin", "creation_date": "2026:12:22",
            "creation_time": "09:15:00", "input_device": "Film scanner 4K", "device_model": "FS-4",
            "device_serial": "SN 000123", "x_device_pitch": 6.5, "y_device_pitch": 6.25, "image_gamma": 1.7})
        self.assertEqual(h["film"], {
            "manufacturer_id": 1, "film_type": 2, "offset_perforations": 3, "prefix": 123456, "count": 7890,
            "format": "Academy 35mm", "frame_position": 86400, "frame_rate": 24, "frame_id": "F000123",
            "slate": "Scene 12 Take 3\x1b[2J\x07\xe9\\\"end\""})
        text = self.dump(self.path("f.cin"))
        for line in ["file: " + self.path("f.cin"), "  declared_file_size: 2080",
                     "  orientation_code: 1 (left to right, bottom to top)", "  channel 2:",
                     "    designator: 0, 2 (universal metric, green printing density)",
                     "  white_point: 0.3127, 0.329", "  image_sense: 1 (negative image)",
                     "  input_device: \"Film scanner 4K\"", "  x_offset: -12", "  frame_rate: 24",
                     "  slate: \"Scene 12 Take 3\\x1b[2J\\x07\\xe9\\\\\\\"end\\\"\""]:
            self.assertIn(line, text)
        self.assertEqual(sum(line.endswith(":") and not line.startswith(" ") for line in text), 5, "five blocks")

    def test_undefined_values(self):
        cin_file(self.path("u.cin"), 1, 1, [(0, 0, 0)], cin_header(1, 1, **{str(k): v for k, v in UNDEFINED.items()}))
        h = self.dump(self.path("u.cin"), "--json")
        for block, key in [("file", "image_data_offset"), ("file", "declared_file_size"), ("file", "file_name"),
                           ("image", "orientation_code"), ("image", "label"), ("data_format", "packing"),
                           ("data_format", "end_of_line_padding"), ("origination", "x_offset"),
                           ("origination", "input_device"), ("origination", "image_gamma"),
                           ("film", "manufacturer_id"), ("film", "frame_position"), ("film", "frame_rate"),
                           ("film", "frame_id"), ("film", "slate")]:
            self.assertIsNone(h[block][key], block + "." + key)
        self.assertNotIn("orientation", h["image"])
        self.assertEqual(h["image"]["white_point"], [None, None])
        self.assertEqual(h["image"]["channels"][0], {
            "designator": [None, None], "bits_per_sample": None, "pixels_per_line": None, "lines_per_image": None,
            "minimum_data_value": None, "minimum_quantity": None, "maximum_data_value": None,
            "maximum_quantity": None})
        text = self.dump(self.path("u.cin"))
        for line in ["  orientation_code: undefined", "  white_point: undefined, undefined", "  slate: undefined",
                     "  frame_rate: undefined", "  y_offset: undefined", "    designator: undefined, undefined"]:
            self.assertIn(line, text)

    def test_every_float_that_is_not_finite_is_undefined(self):
        """Not only the format's pattern 7F 80 00 00: any other NaN, and
        either infinity, is shown as undefined with its bits, never as a
        number (nor as nan or -inf, which JSON does not have)."""
        cases = [  # (offset, float bits, where in the JSON, the text line)
            (972, 0x7FC00000, ("origination", "x_device_pitch"), "  x_device_pitch: undefined (float bits 7FC00000)"),
            (976, 0xFF800000, ("origination", "y_device_pitch"), "  y_device_pitch: undefined (float bits FF800000)"),
            (980, 0xFFFFFFFF, ("origination", "image_gamma"), "  image_gamma: undefined (float bits FFFFFFFF)"),
            (1072, 0xFFC00000, ("film", "frame_rate"), "  frame_rate: undefined (float bits FFC00000)"),
            (212, 0x7F800001, ("image", "channels", 0, "minimum_quantity"),
             "    minimum_quantity: undefined (float bits 7F800001)"),
            (420, 0xFF800000, ("image", "white_point", 0), "  white_point: undefined, 0.329"),
        ]
        fields = {str(offset): struct.pack(">I", bits) for offset, bits, _, _ in cases}
        fields["424"] = struct.pack(">f", 0.329)
        cin_file(self.path("n.cin"), 1, 1, [(0, 0, 0)], cin_header(1, 1, **fields))
        h = self.dump(self.path("n.cin"), "--json")
        text = self.dump(self.path("n.cin"))
        for offset, bits, where, line in cases:
            with self.subTest(offset=offset, bits="%08X" % bits):
                value = h
                for key in where:
                    value = value[key]
                self.assertIsNone(value)
                self.assertIn(line, text)

    def test_channel_counts_up_to_eight_show_each_channel(self):
        """As many channel descriptors as the header counts, up to the eight
        it has room for; beyond that, the first alone."""
        for count, listed in [(4, 4), (5, 5), (6, 6), (7, 7), (8, 8), (9, 1)]:
            with self.subTest(count=count):
                fields = {"193": bytes([count])}
                for n in range(8):
                    fields[str(196 + 28 * n)] = bytes([0, n, 10, 0]) + struct.pack(">II", 10 + n, 20 + n)
                cin_file(self.path("c.cin"), 1, 1, [(0, 0, 0)], cin_header(1, 1, **fields))
                h = self.dump(self.path("c.cin"), "--json")
                self.assertEqual(h["image"]["channel_count"], count)
                channels = h["image"]["channels"]
                self.assertEqual(len(channels), listed)
                for n, channel in enumerate(channels):
                    self.assertEqual((channel["designator"], channel["pixels_per_line"], channel["lines_per_image"]),
                                     ([0, n], 10 + n, 20 + n))
                text = self.dump(self.path("c.cin"))
                self.assertEqual([line for line in text if line.startswith("  channel ")],
                                 ["  channel %d:" % (n + 1) for n in range(listed)])

    def test_truncated_files(self):
        """A transfer cut short in the pixels, in the film block and in the
        image block: each reports what it holds and says what is missing."""
        make_chart(self.path("c.cin"), "40x24")
        with open(self.path("c.cin"), "rb") as f:
            whole = f.read()
        for size, complete, held, missing in [
            (3000, ["file", "image", "data_format", "origination", "film"], [], []),
            (1200, ["file", "image", "data_format", "origination"], ["film"], []),
            (270, ["file"], ["image"], ["data_format", "origination", "film"]),
        ]:
            with self.subTest(size=size):
                with open(self.path("cut.cin"), "wb") as f:
                    f.write(whole[:size])
                h = self.dump(self.path("cut.cin"), "--json")
                self.assertEqual((h["header_bytes"], h["file"]["actual_file_size"]), (min(size, 2048), size))
                self.assertEqual(h["warnings"][-1], "the file is cut short: %d bytes, its pixel data ends at byte 5888"
                                 % size)
                for block in complete:
                    self.assertIsNotNone(h[block])
                for block in missing:
                    self.assertIsNone(h[block])
                text = self.dump(self.path("cut.cin"))
                if size == 1200:
                    self.assertEqual(h["film"], {"manufacturer_id": 0, "film_type": 0, "offset_perforations": 0,
                                                 "prefix": 0, "count": 0, "format": None, "frame_position": 0,
                                                 "frame_rate": 0, "frame_id": None})  # no slate
                    self.assertIn("film (bytes 1024 to 2047), cut short:", text)
                    self.assertIn("warning: the header is cut short: the file holds 1200 of its 2048 bytes "
                                  "(film block incomplete)", text)
                if size == 270:
                    self.assertEqual(len(h["image"]["channels"]), 3)
                    self.assertEqual(h["image"]["channels"][2], {"designator": [0, 3], "bits_per_sample": 10,
                                                                 "pixels_per_line": 40, "lines_per_image": 24,
                                                                 "minimum_data_value": 0})
                    self.assertNotIn("label", h["image"])
                    self.assertIn("data format (bytes 680 to 711): not in the file", text)
                    self.assertIn("(image block incomplete, data_format block missing, origination block missing, "
                                  "film block missing)", h["warnings"][0])
        # Too short for the magic number, or another file: no header at all.
        for data in (whole[:3], b"P6\n1 1\n255\n" + bytes(3)):
            with open(self.path("not.cin"), "wb") as f:
                f.write(data)
            status, out, err = run("info", self.path("not.cin"), "--header")
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"not\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)\n$")

    def test_a_file_cut_short_and_a_header_declaring_another_size_are_told_apart(self):
        """ImageMagick's headers declare 6,144 bytes more than the file
        holds over whole pixel data: another declared size, not a file cut
        short; the same file cut in its pixels is cut short, and only that."""
        e2e.write_ppm(self.path("in.ppm"), 40, 24, bytes(range(256)) * 11 + bytes(64))
        imagemagick(self.path("in.ppm"), "-depth", "10", self.path("im.cin"))
        with open(self.path("im.cin"), "rb") as f:
            whole = f.read()
        declared, = struct.unpack(">I", whole[20:24])
        self.assertEqual(declared, len(whole) + 6144)
        cin_file(self.path("exact.cin"), 40, 24, [(1, 2, 3)] * 960)
        for name, data, warning in [
            ("im.cin", whole, "the declared file size differs: the header declares %d bytes, the file is %d and its "
                              "pixel data is whole" % (declared, len(whole))),
            ("longer.cin", open(self.path("exact.cin"), "rb").read() + bytes(10),
             "the declared file size differs: the header declares 5888 bytes, the file is 5898 and its pixel data "
             "is whole"),
            ("cut.cin", whole[:4000], "the file is cut short: 4000 bytes, its pixel data ends at byte %d"
             % (2048 + 4 * 40 * 24)),
            ("exact.cin", None, None),
        ]:
            with self.subTest(name=name):
                if data is not None:
                    with open(self.path(name), "wb") as f:
                        f.write(data)
                self.assertEqual(self.dump(self.path(name), "--json")["warnings"], [warning] if warning else [])
                warnings = [line for line in self.dump(self.path(name)) if line.startswith("warning:")]
                self.assertEqual(warnings, ["warning: " + warning] if warning else [])

    def test_a_pixel_data_end_past_64_bits_is_cut_short_for_every_reader(self):
        """Four bytes a pixel of 2^31 x 2^31 (or of the largest width and
        height) and the offset pass 2^64: a 6 KB file declaring them is cut
        short for info --header, check and --skip-existing, never whole."""
        past = "6144 bytes, its pixel data would end past byte 18446744073709551615"
        write_ppm(self.path("r.1.ppm"), 4, 2, bytes(range(24)))
        for width, height in ((2 ** 31, 2 ** 31), (2 ** 32 - 1, 2 ** 32 - 1), (2 ** 32 - 1, 2 ** 30 + 1)):
            with self.subTest(width=width, height=height):
                h = bytearray(cin_header(1, 1))
                for n in range(3):
                    struct.pack_into(">II", h, 196 + 28 * n + 4, width, height)
                os.makedirs(self.path("out"), exist_ok=True)
                for name in ("huge.cin", "out/r.1.cin"):
                    with open(self.path(name), "wb") as f:
                        f.write(bytes(h) + os.urandom(4096))
                self.assertIn("the file is cut short: " + past, self.dump(self.path("huge.cin"), "--json")["warnings"])
                status, out, _ = run("check", self.path("huge.cin"))
                self.assertEqual((status, out.splitlines()[0]), (1, 'file 1 "%s": cut_short: %s' % (self.path("huge.cin"), past)))
                status, _, err = run("convert", "--raw", "--skip-existing", "--to", "cin", self.path("r.1.ppm"),
                                     self.path("out/"))
                self.assertEqual(status, 0, err)
                self.assertRegex(err, r"converted 1 of 1 files, 1 redone \(1 cut short\)")
                self.assertEqual(os.path.getsize(self.path("out/r.1.cin")), 2048 + 4 * 4 * 2)


if __name__ == "__main__":
    e2e.main()
