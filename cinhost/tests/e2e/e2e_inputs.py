#!/usr/bin/env python3
"""End-to-end tests of how cinhost reads its inputs: one file from the
module's query to its load whatever becomes of the name between them, no
wait on inputs that are not regular files, inputs cut short or rewritten
while they are read, pixel data that a header declares but the file does
not hold, and the memory budget of a conversion.

Usage: e2e_inputs.py --cinhost PATH --make-chart PATH [--runner PATH]
                     [--no-png] [--crashing-module PATH] [unittest arguments]

The stand-in module (CrashingModule.cpp) does between the query and the load
what another process or another module might: it renames another file over
the input, or says that its rows are of another width. A conversion is
caught in its middle by cinhost's test hook (CINHOST_TEST_PAUSE_AFTER_ROWS,
with CINHOST_TEST_RESUME_ON_INPUT=1 so that it goes on when told).
"""
import argparse
import os
import struct
import subprocess
import sys

import e2e
from e2e import Folder, make_chart, read_png_rgb8, read_ppm, run, write_ppm
from e2e_log import cin_header

CRASHING_MODULE = None


class InputFolder(Folder):
    # Pipes, links, the stand-in module and the pause hook are POSIX's.
    def setUp(self):
        super().setUp()
        if e2e.RUNNER:
            self.skipTest("POSIX file rules")

    def paused(self, *args, env=None):
        """Starts cinhost and returns it once the hook has paused it; a line
        on its standard input lets it go on."""
        process = e2e.paused_cinhost(self, args, dict(CINHOST_TEST_RESUME_ON_INPUT="1", **(env or {})),
                                     stdin=subprocess.PIPE, start_new_session=True)
        self.addCleanup(e2e.end_process_group, process)
        return process

    def resumed(self, process):
        """Lets a paused cinhost go on; its exit status and standard error."""
        process.stdin.close()
        err = process.stderr.read()
        return process.wait(timeout=60), err

    def guarded(self, *args):
        """Runs cinhost in a session of its own; (status, standard error),
        and whatever is left of it ended if it does not end in a minute."""
        process = subprocess.Popen([e2e.CINHOST, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        self.addCleanup(e2e.end_process_group, process)
        try:
            return process.wait(timeout=60), process.stderr.read()
        except subprocess.TimeoutExpired:
            self.fail("cinhost %s waited on its input" % " ".join(args))


class OneFile(InputFolder):
    def setUp(self):
        super().setUp()
        if not CRASHING_MODULE:
            self.skipTest("no stand-in module")

    def stand_in(self, *args, **env):
        status, _, err = self.stand_in_output(*args, **env)
        return status, err

    def stand_in_output(self, *args, **env):
        """(status, standard output, standard error) of cinhost with the stand-in module."""
        done = subprocess.run([e2e.CINHOST, "--module", CRASHING_MODULE, *args], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, **env,
                                                    CINHOST_REAL_MODULE=os.path.join(os.path.dirname(e2e.CINHOST),
                                                                                     "libcinfilter.so")))
        return done.returncode, done.stdout, done.stderr

    def test_a_file_replaced_between_query_and_load_is_not_the_one_loaded(self):
        """The query reads one file, the load would read another by the same
        name, as tall: 8 pixels wide where the query said 1024 (rows copied
        from past the module's row, memory in the output), or the other way
        (a cropped picture). The picture is the one the query saw."""
        sizes = {"wide": "1024x4", "narrow": "8x4"}
        for kind, size in sizes.items():
            make_chart(self.path(kind + ".cin"), size, orientation=1, expect=self.path(kind + ".ppm"))
        kinds = ["ppm"] if e2e.NO_PNG else ["ppm", "png"]
        for first, second in (("wide", "narrow"), ("narrow", "wide")):
            for kind in kinds:
                with self.subTest(first=first, replacement=second, output=kind):
                    for name, source in (("t.cin", first), ("new.cin", second)):
                        with open(self.path(source + ".cin"), "rb") as f, open(self.path(name), "wb") as out:
                            out.write(f.read())
                    target = self.path("out." + kind)
                    status, err = self.stand_in("convert", "--raw", self.path("t.cin"), target,
                                                CINHOST_TEST_SWAP_FROM=self.path("new.cin"),
                                                CINHOST_TEST_SWAP_TO=self.path("t.cin"))
                    self.assertEqual(status, 0, err)
                    # The swap happened, and the picture is the first file's.
                    with open(self.path("t.cin"), "rb") as f, open(self.path(second + ".cin"), "rb") as g:
                        self.assertEqual(f.read(), g.read())
                    picture = read_ppm(target) if kind == "ppm" else read_png_rgb8(target)
                    self.assertEqual(picture, read_ppm(self.path(first + ".ppm")))

    def test_rows_of_another_width_than_the_query_are_refused(self):
        make_chart(self.path("c.cin"), "64x4")
        for target in ("o.ppm", "o.png"):
            with self.subTest(target=target):
                status, err = self.stand_in("convert", self.path("c.cin"), self.path(target),
                                            CINHOST_TEST_BITMAP_WIDTH="65")
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), r"c\.cin: the filter delivered rows of another width than its query "
                                              r"gave \(RC_FILE_FORMAT, -9\)$")
                self.assertFalse(os.path.exists(self.path(target)))


    def test_a_frame_rewritten_narrower_in_place_is_refused_without_reading_past_its_rows(self):
        """Another process writes a smaller width into the frame's header
        between the query and the load, keeping its modification time: the
        module's rows are then narrower than the query's. No row is copied
        from past the module's row (the sanitizer build reports any such
        read); the conversion fails with RC_FILE_READ and writes nothing,
        and check reports the frame unreadable."""
        make_chart(self.path("chart.cin"), "1024x4")
        with open(self.path("grain.cin"), "wb") as f:
            f.write(cin_header(400000, 2) + os.urandom(4 * 400000 * 2))
        changed = (r"the file changed while it was read: the filter's rows are narrower than its query gave "
                   r"\(RC_FILE_READ, -7\)$")
        for source, width in (("chart.cin", 8), ("grain.cin", 1)):
            for target in ("o.ppm", "o.png", "check"):
                with self.subTest(source=source, width=width, target=target):
                    with open(self.path(source), "rb") as f, open(self.path("t.cin"), "wb") as out:
                        out.write(f.read())
                    args = ("check", self.path("t.cin")) if target == "check" else \
                        ("convert", "--raw", self.path("t.cin"), self.path(target))
                    status, out, err = self.stand_in_output(*args, CINHOST_TEST_REWRITE_WIDTH=str(width))
                    self.assertEqual(status, 1, out + err)
                    if target == "check":
                        self.assertRegex(out.splitlines()[0], r'^file 1 "\S*t\.cin": unreadable: ' + changed)
                    else:
                        self.assertRegex(err.strip(), r"t\.cin: " + changed)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["chart.cin", "grain.cin", "t.cin"])


class NotRegular(InputFolder):
    def test_a_pipe_or_a_device_is_refused_without_waiting_on_it(self):
        """A pipe's open would wait for a writer, a device's reads may never
        end: both are refused before they are opened, in every form."""
        make_chart(self.path("good.cin"))
        for name in ("pipe.cin", "pipe.ppm", "pipe.png"):
            os.mkfifo(self.path(name))
        os.symlink("/dev/zero", self.path("zero.cin"))
        refused = r"%s: is not a regular file \(RC_FILE_OPEN, -10\)$"
        cases = [
            (("info", "pipe.cin"), "pipe.cin"),
            (("info", "--json", "pipe.cin"), "pipe.cin"),
            (("info", "--header", "pipe.cin"), "pipe.cin"),
            (("info", "zero.cin"), "zero.cin"),
            (("convert", "pipe.cin", "o.ppm"), "pipe.cin"),
            (("convert", "zero.cin", "o.ppm"), "zero.cin"),
            (("convert", "pipe.ppm", "o.cin"), "pipe.ppm"),
            (("convert", "pipe.png", "o.cin"), "pipe.png"),
        ]
        for args, name in cases:
            if e2e.NO_PNG and name.endswith(".png"):
                continue
            with self.subTest(args=args):
                status, err = self.guarded(*[a if a.startswith("-") or a in ("info", "convert") else self.path(a)
                                             for a in args])
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), refused % name.replace(".", r"\."))
                self.assertFalse(os.path.exists(self.path("o.ppm")) or os.path.exists(self.path("o.cin")))
        # In a batch, the pipe fails on its own and the others go on.
        status, err = self.guarded("convert", "--to", "ppm", self.path("good.cin"), self.path("pipe.cin"),
                                   self.path("zero.cin"), self.path("out/"))
        self.assertEqual(status, 1, err)
        self.assertRegex(err, refused.rstrip("$") % r"pipe\.cin")
        self.assertRegex(err.splitlines()[-1], r"converted 1 of 3 files; 2 failed: \S*pipe\.cin, \S*zero\.cin$")
        self.assertEqual(os.listdir(self.path("out")), ["good.ppm"])


class ChangingInput(InputFolder):
    def test_an_input_cut_short_while_it_is_read_fails_in_plain_words(self):
        """An 8-bit PPM is mapped; pages that the file no longer holds would
        end the process with SIGBUS."""
        write_ppm(self.path("big.ppm"), 256, 128, e2e.pattern(256, 128))
        header = len(b"P6\n256 128\n255\n")
        for log in (["--raw"], []):
            with self.subTest(log=log):
                write_ppm(self.path("big.ppm"), 256, 128, e2e.pattern(256, 128))
                process = self.paused("convert", self.path("big.ppm"), self.path("out.cin"), *log)
                os.truncate(self.path("big.ppm"), header + 3 * 256 * 4)
                status, err = self.resumed(process)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), r"big\.ppm: (file is cut short: it shrank while it was read|"
                                              r"the file changed while it was read) \(RC_FILE_READ, -7\)$")
                self.assertFalse(os.path.exists(self.path("out.cin")))

    def test_an_input_rewritten_while_it_is_loaded_is_refused(self):
        """The same file, rewritten in place during the module's load (to
        PPM, whose rows go out as they are loaded, so that the hook pauses
        the load itself): the picture would be part old, part new."""
        make_chart(self.path("c.cin"), "64x32")
        for target in ("old.ppm", "new.ppm"):
            with self.subTest(target=target):
                if target == "old.ppm":
                    with open(self.path(target), "wb") as f:
                        f.write(b"precious")
                process = self.paused("convert", self.path("c.cin"), self.path(target))
                with open(self.path("c.cin"), "r+b") as f:
                    f.seek(-4, os.SEEK_END)
                    f.write(b"\xff\xff\xff\xff")
                before = os.stat(self.path("c.cin"))
                os.utime(self.path("c.cin"), ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
                status, err = self.resumed(process)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), r"c\.cin: the file changed while it was read \(RC_FILE_READ, -7\)$")
                self.assertEqual(sorted(os.listdir(self.dir)), ["c.cin", "old.ppm"])
                with open(self.path("old.ppm"), "rb") as f:
                    self.assertEqual(f.read(), b"precious")


def limit_memory():
    # 256 MiB of address space: far less than the declared pictures need.
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


class DeclaredData(InputFolder):
    def channel_file(self, name, width, height, size):
        """A channel-interleaved header of width x height, the file cut or
        extended (sparse, as a hole) to size bytes."""
        with open(self.path(name), "wb") as f:
            f.write(cin_header(width, height, **{"680": b"\x02"}))
            f.truncate(size)
        return self.path(name)

    def test_pixel_data_that_the_file_does_not_hold_is_refused_before_loading(self):
        """23170 x 23170 channel-interleaved: the module would ask for
        3.7 GB before its first read. A file shorter than its pixel data, or
        one that holds them only as a hole, is refused first."""
        declared = 4 * 23170 * 23170
        sparse = self.channel_file("sparse.cin", 23170, 23170, 2048 + declared)
        if os.stat(sparse).st_blocks * 512 > declared // 2:
            e2e.lacking(self, "no sparse files in this folder's file system")
        short = self.channel_file("short.cin", 23170, 23170, 2048 + 4096)
        # Just past the size from which holes are looked for (256 MiB of
        # pixel data): 8193 x 8192, all of it a hole.
        edge = self.channel_file("edge.cin", 8193, 8192, 2048 + 4 * 8193 * 8192)
        limit = None
        if subprocess.run([e2e.CINHOST, "--help"], capture_output=True, preexec_fn=limit_memory).returncode == 0:
            limit = limit_memory  # a sanitizer build needs more address space for itself
        for path, message in [
            (sparse, r"sparse\.cin: the pixel data is not in the file: \d+ of its %d bytes are holes of a sparse "
                     r"file \(RC_FILE_READ, -7\)$" % declared),
            (short, r"short\.cin: file is cut short \(RC_FILE_READ, -7\)$"),
            (edge, r"edge\.cin: the pixel data is not in the file: \d+ of its %d bytes are holes of a sparse "
                   r"file \(RC_FILE_READ, -7\)$" % (4 * 8193 * 8192)),
        ]:
            for target in ("o.ppm", "o.png"):
                with self.subTest(path=os.path.basename(path), target=target):
                    status, _, err = run("convert", path, self.path(target), preexec_fn=limit)
                    self.assertEqual(status, 1, err)
                    self.assertRegex(err.strip(), message)
                    self.assertFalse(os.path.exists(self.path(target)))

    def test_holes_in_a_picture_of_film_frame_size_read_as_zeros(self):
        """A sparse copy (cp --sparse, a compressing file system) of a black
        frame keeps converting: holes are zeros."""
        self.channel_file("black.cin", 64, 32, 2048 + 4 * 64 * 32)
        status, _, err = run("convert", "--raw", self.path("black.cin"), self.path("o.ppm"))
        self.assertEqual(status, 0, err)
        self.assertEqual(read_ppm(self.path("o.ppm")), (64, 32, bytes(3 * 64 * 32)))

    def test_a_conversion_that_needs_more_than_its_share_of_memory_is_refused(self):
        """The memory available (set here by the tests' hook): a
        channel-interleaved 512 x 256 frame needs 13 bytes a pixel as PNG
        (1.6 MiB, and the PNG writer's), an 8-bit PPM of it 3 (0.4 MiB)."""
        make_chart(self.path("c.cin"), "512x256", interleave=2)
        make_chart(self.path("pixels.cin"), "512x256", interleave=0)
        write_ppm(self.path("p.ppm"), 512, 256, e2e.pattern(512, 256))
        over = r"needs [\d.]+ MiB of memory to convert, more than the %s MiB that is available here " \
               r"\(within the process's memory limits\) \(RC_NO_MEMORY, -1\)$"
        mib = 1 << 20
        # Pixel-interleaved, the module's buffers are a few rows: the 3 bytes
        # a pixel of the image for PNG are what does not fit; a PNG input's
        # pixels are 3 bytes each too.
        cases = [("c.cin", "o.png", mib), ("p.ppm", "o.cin", mib // 4)]
        if not e2e.NO_PNG:
            self.assertEqual(run("convert", self.path("pixels.cin"), self.path("p.png"))[0], 0)
            cases += [("pixels.cin", "o.png", mib // 4), ("p.png", "o.cin", mib // 4)]
        for source, target, available in cases:
            with self.subTest(source=source):
                status, _, err = run("convert", self.path(source), self.path(target),
                                     env=dict(os.environ, CINHOST_TEST_AVAILABLE_MEMORY=str(available)))
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), source.replace(".", r"\.") + ": " + over % r"%.1f" % (available / mib))
                self.assertFalse(os.path.exists(self.path(target)))
        # Four frames of 1.3 MiB each as PPM in 2 MiB: the jobs do not share
        # the memory out, the frames wait for it, one at a time, and all are
        # converted.
        for n in range(1, 5):
            os.link(self.path("c.cin"), self.path("s.%d.cin" % n))
        env = dict(os.environ, CINHOST_TEST_AVAILABLE_MEMORY=str(2 * mib))
        for jobs in ("4", "1"):
            status, _, err = run("convert", "-j", jobs, self.path("s.%d.cin"), self.path("j%s/s.%%d.ppm" % jobs), env=env)
            self.assertEqual(status, 0, err)
            self.assertEqual(sorted(os.listdir(self.path("j" + jobs))), ["s.%d.ppm" % n for n in range(1, 5)])
        # In 1 MiB none fits even alone: each fails with the figures.
        env = dict(os.environ, CINHOST_TEST_AVAILABLE_MEMORY=str(mib))
        status, _, err = run("convert", "-j", "4", self.path("s.%d.cin"), self.path("none/s.%d.ppm"), env=env)
        self.assertEqual(status, 1, err)
        self.assertRegex(err.strip().splitlines()[0], over % r"1\.0")
        self.assertRegex(err.strip().splitlines()[-1], r"converted 0 of 4 frames; 4 failed")

if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--crashing-module")
    ours, rest = parser.parse_known_args()
    sys.argv = [sys.argv[0]] + rest
    CRASHING_MODULE = ours.crashing_module and os.path.abspath(ours.crashing_module)
    e2e.main()
