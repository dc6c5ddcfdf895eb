#!/usr/bin/env python3
"""End-to-end tests of cinhost on sequences and batches: frame patterns and
lists, several inputs into a folder, worker processes, failures, resuming,
signals, the stream to standard output, info of many files, usage errors and
the render-farm recipes of the guide (doc/guide.md).

Usage: e2e_sequence.py --cinhost PATH --make-chart PATH [--runner PATH]
                       [--no-png] [--crashing-module PATH --module PATH]
                       [--readme PATH] [unittest arguments]

--module names the real filter module, which the crashing module passes
its calls on to.
"""
import argparse
import fcntl
import glob
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter

import e2e
from e2e import Folder, run, make_chart, read_ppm, shown

CRASHING_MODULE = None
REAL_MODULE = None
README = None


def cinhost(*args, **kwargs):
    """Starts cinhost without waiting for it."""
    return subprocess.Popen([*e2e.RUNNER, e2e.CINHOST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# The lines that a run prints, whole, with %s for a name as e2e.shown gives it.
NO_SUCH_FILE = "cinhost: %s: no such file (RC_FILE_OPEN, -10)"
NOT_CINEON = "cinhost: %s: not a Cineon file (RC_FILE_FORMAT, -9)"
FEWER_ROWS = "cinhost: %s: the filter delivered fewer rows than the image has (RC_FILE_READ, -7)"
PIPE_CLOSED = "cinhost: standard output: cannot write the frames (was the pipe closed?)"
INTERRUPTED = "cinhost: interrupted: converted %d of %d frames; %d not done " \
              "(a rerun with --skip-existing converts the rest)"
# ... when frames in progress were given up, by name.
INTERRUPTED_GIVING_UP = "cinhost: interrupted: converted %d of %d frames; %d not done, %d of them stopped " \
                        "unfinished: %s (a rerun with --skip-existing converts the rest)"
# At the first stop, by the signal's name, with the number of frames in progress.
STOPPING = "cinhost: %s: no more frames are started; %d frames in progress have 5 s to finish " \
           "(a second signal stops them now)"
STOPPING_ONE = "cinhost: %s: no more frames are started; 1 frame in progress has 5 s to finish " \
               "(a second signal stops them now)"
PAUSED = "cinhost: test hook: paused after 8 rows"
HOLDING = "crashing module: holding %s"


def crashing_module_env():
    """The environment of a run with the crashing module: the filter module
    it passes its calls on to; and, in a sanitizer build, its crash left to
    kill the worker as it would elsewhere, not reported by the sanitizer."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    return {"CINHOST_REAL_MODULE": REAL_MODULE,
            "ASAN_OPTIONS": asan}


def worker_crashed(path):
    """The line of a frame whose worker the crashing module made crash."""
    how = "exception 0xC0000005" if e2e.WINDOWS else "signal 11, Segmentation fault"
    return "cinhost: %s: the worker converting it ended (%s)" % (shown(path), how)


def names(*paths):
    return ", ".join(map(shown, paths))


def read_ppm_stream(data):
    """The frames of a stream of binary PPM files: (width, height, pixels) each."""
    frames = []
    while data:
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        assert m, "not a PPM frame at byte %d from the end" % len(data)
        end = m.end() + 3 * int(m.group(1)) * int(m.group(2))
        assert end <= len(data), "the last frame is cut short"
        frames.append((int(m.group(1)), int(m.group(2)), data[m.end():end]))
        data = data[end:]
    return frames


class Watched:
    """A cinhost started in a session of its own, its standard error read
    line by line as it comes. A frame of a file whose name holds "hold" is
    held by the crashing module until release(); every process of the
    session is killed when the test ends."""

    def __init__(self, test, *args, crashing=False, env=None, **kwargs):
        module = []
        env = dict(os.environ, **(env or {}))
        self.hold, hold = None, None
        if crashing:
            module = ["--module", CRASHING_MODULE]
            hold, self.hold = os.pipe()
            env.update(crashing_module_env(), CINHOST_TEST_HOLD_FD=str(hold))
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("preexec_fn", e2e.default_stop_signals)
        self.process = subprocess.Popen([*e2e.RUNNER, e2e.CINHOST, *module, *args], stderr=subprocess.PIPE, env=env,
                                        start_new_session=True, pass_fds=[hold] if crashing else [], **kwargs)
        if crashing:
            os.close(hold)
        test.addCleanup(self.stop)
        self.lines, self.partial = [], b""

    def wait_for(self, *wanted):
        """Reads standard error until each line wanted has come (as often as
        it is named), in any order."""
        deadline = time.monotonic() + 60
        while Counter(wanted) - Counter(self.lines):
            ready, _, _ = select.select([self.process.stderr], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stderr.fileno(), 65536) if ready else b""
            if not chunk:
                raise AssertionError("no line %r on standard error, only %r" % (wanted, self.lines))
            *whole, self.partial = (self.partial + chunk).split(b"\n")
            self.lines += [line.decode().removesuffix("\r") for line in whole]  # Windows' line ends too

    def release(self):
        """Lets the held frames go on."""
        os.close(self.hold)
        self.hold = None

    def finish(self):
        """Waits for the end; returns the exit status, standard output and
        every line of standard error."""
        out, err = self.process.communicate(timeout=60)
        self.lines += (self.partial + err).decode().splitlines()
        self.partial = b""
        return self.process.returncode, out, self.lines

    def stop(self):
        if self.hold is not None:
            self.release()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


class Sequence(Folder):
    def make_frames(self, name, frames, size="40x24"):
        """Frames of the chart, each stored with another orientation and
        interleave so that no two are alike."""
        for n in frames:
            make_chart(self.path(name % n), size=size, orientation=n % 4, interleave=n % 3)

    def contents(self, pattern):
        return {os.path.basename(p): read(p) for p in sorted(glob.glob(self.path(pattern)))}


class Sequences(Sequence):
    def convert(self, *args):
        return run("convert", *args)

    def test_both_pattern_kinds_with_and_without_a_frame_list(self):
        self.make_frames("scan.%04d.cin", [7, 8, 9, 10, 1000, 12345])
        # A frame that the pattern does not spell is no frame of it.
        shutil.copy(self.path("scan.0007.cin"), self.path("scan.7.cin"))
        for source, target, frames, names in [
            ("scan.####.cin", "a/f.####.ppm", None, ["f.0007", "f.0008", "f.0009", "f.0010", "f.1000", "f.12345"]),
            ("scan.%04d.cin", "b/f.%d.ppm", "9,7-8", ["f.7", "f.8", "f.9"]),
            ("scan.%d.cin", "c/f.%06d.ppm", None, ["f.000007", "f.001000", "f.012345"]),
            ("scan.####.cin", "d/f.#.ppm", "1000,10", ["f.10", "f.1000"]),
        ]:
            with self.subTest(source=source, target=target, frames=frames):
                extra = ["--frames", frames] if frames else []
                status, _, err = self.convert(self.path(source), self.path(target), "-j", "2", *extra)
                self.assertEqual(status, 0, err)
                self.assertEqual(sorted(os.listdir(self.path(target.split("/")[0]))), [n + ".ppm" for n in names])
        # Frame N of the input is frame N of the output.
        self.assertEqual(self.convert(self.path("scan.1000.cin"), self.path("one.ppm"))[0], 0)
        self.assertEqual(read(self.path("d/f.1000.ppm")), read(self.path("one.ppm")))

    def test_chunk_takes_its_share_of_the_frames(self):
        self.make_frames("s.%04d.cin", range(1, 11))
        for args, chunk, frames in [
            ((), "0/4", [1, 2, 3]),           # 10 frames in chunks of 3, 3, 2, 2
            ((), "3/4", [9, 10]),
            (("--frames", "2-9"), "1/3", [5, 6, 7]),
            (("--frames", "4,2,8"), "2/3", [8]),
            ((), "11/12", []),                # more chunks than frames: nothing to do
        ]:
            with self.subTest(args=args, chunk=chunk):
                shutil.rmtree(self.path("o"), ignore_errors=True)
                status, _, err = self.convert(*args, "--chunk", chunk, self.path("s.%04d.cin"), self.path("o/s.%04d.ppm"))
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "cinhost: converted %d of %d frames\n" % (len(frames), len(frames)))
                self.assertEqual(sorted(os.listdir(self.path("o"))), ["s.%04d.ppm" % n for n in frames])
        # The N chunks together are every frame once.
        for k in range(3):
            self.assertEqual(self.convert("--chunk", "%d/3" % k, self.path("s.####.cin"), self.path("all/s.####.ppm"))[0], 0)
        self.assertEqual(sorted(os.listdir(self.path("all"))), ["s.%04d.ppm" % n for n in range(1, 11)])
        status, out, _ = run("info", "--json", "--chunk", "1/2", self.path("s.%04d.cin"))
        self.assertEqual(status, 0)
        self.assertEqual([os.path.basename(json.loads(line)["file"]) for line in out.splitlines()],
                         ["s.%04d.cin" % n for n in range(6, 11)])

    def test_j1_and_j4_give_the_same_bytes_for_every_output_kind(self):
        self.make_frames("s.%03d.cin", range(1, 13))
        kinds = ["ppm"] if e2e.NO_PNG else ["ppm", "png"]
        for kind in kinds:
            for jobs in ("1", "4"):
                status, _, err = self.convert("-j", jobs, self.path("s.%03d.cin"), self.path("j%s/s.%%03d.%s" % (jobs, kind)))
                self.assertEqual(status, 0, err)
                self.assertRegex(err, r"^cinhost: converted 12 of 12 frames\n$")
            one, four = self.contents("j1/*." + kind), self.contents("j4/*." + kind)
            self.assertEqual(len(one), 12)
            self.assertEqual(one, four)
            shutil.rmtree(self.path("j1"))
            shutil.rmtree(self.path("j4"))
        # And back to Cineon, through the module's save in the workers.
        for jobs in ("1", "3"):
            self.assertEqual(self.convert("-j", jobs, self.path("s.%03d.cin"), self.path("p/s.%03d.ppm"))[0], 0)
            self.assertEqual(self.convert("-j", jobs, self.path("p/s.###.ppm"), self.path("c%s/s.###.cin" % jobs))[0], 0)
        self.assertEqual(self.contents("c1/*"), self.contents("c3/*"))

    def test_several_inputs_into_a_folder(self):
        os.mkdir(self.path("roll"))
        make_chart(self.path("roll/a.cin"), orientation=1)
        make_chart(self.path("b.CIN"), interleave=2)
        make_chart(self.path("c.cin"), size="8x8", expect=self.path("c-expected.ppm"))
        status, _, err = self.convert("--raw", "--to", "ppm", self.path("roll/a.cin"), self.path("b.CIN"),
                                      self.path("c.cin"), self.path("out/"))
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(), ["cinhost: converted 3 of 3 files"])
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["a.ppm", "b.ppm", "c.ppm"])
        self.assertEqual(read_ppm(self.path("out/c.ppm")), read_ppm(self.path("c-expected.ppm")))
        # An existing folder with --to takes one input too; the folder's
        # Cineon files come back from their PPM copies.
        status, _, err = self.convert("--to", "cin", self.path("out/a.ppm"), self.path("out"))
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(self.path("out/a.cin")))

    def test_skip_existing_trusts_only_whole_outputs(self):
        """A whole output stays as it is; one that is empty, cut short or not
        of its format is converted again and counted as redone; a folder or
        a FIFO at an output name fails that frame, as without the option."""
        self.make_frames("s.%d.cin", range(1, 9))
        make_chart(self.path("other.cin"), size="8x8")
        self.assertEqual(self.convert(self.path("s.%d.cin"), self.path("s.%d.ppm"))[0], 0)
        kinds = [("cin", "ppm", "ppm"), ("cin", "ppm", "png"), ("ppm", "cin", "cin")]
        for source, other_source, kind in kinds:
            if e2e.NO_PNG and kind == "png":
                continue
            with self.subTest(kind=kind):
                names = {n: self.path("%s/s.%d.%s" % (kind, n, kind)) for n in range(1, 9)}
                self.assertEqual(self.convert(self.path("s.%d." + source), self.path("ref-%s/s.%%d.%s" % (kind, kind)))[0], 0)
                whole = read(self.path("ref-%s/s.1.%s" % (kind, kind)))
                os.mkdir(self.path(kind))
                if other_source == "ppm":
                    self.assertEqual(self.convert(self.path("other.cin"), names[2])[0], 0)
                else:
                    self.assertEqual(self.convert(self.path("other.cin"), self.path("other.ppm"))[0], 0)
                    self.assertEqual(self.convert(self.path("other.ppm"), names[2])[0], 0)
                kept = read(names[2]), os.stat(names[2]).st_ino
                for n, data in ((3, b""), (4, whole[:len(whole) // 2]), (5, b"kept"), (8, whole[:-12 if kind == "png" else -1])):
                    with open(names[n], "wb") as f:
                        f.write(data)
                os.mkdir(names[6])
                os.mkfifo(names[7])
                status, _, err = self.convert("--skip-existing", self.path("s.%d." + source), self.path(kind + "/s.%d." + kind))
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"s\.6\.%s: is a folder, not a file" % kind)
                # (Under Wine a FIFO is refused in Windows' words.)
                self.assertRegex(err, r"s\.7\.%s: %s" % (kind, "cannot replace the file" if e2e.WINDOWS
                                                           else "is not a regular file"))
                self.assertEqual(err.splitlines()[-1],
                                 "cinhost: converted 5 of 8 frames, 1 already there, 4 redone "
                                 "(1 empty, 2 cut short, 1 not of its format); 2 failed: %s, %s" %
                                 (self.path("s.6." + source), self.path("s.7." + source)))
                self.assertEqual((read(names[2]), os.stat(names[2]).st_ino), kept)
                for n in (1, 3, 4, 5, 8):
                    self.assertEqual(read(names[n]), read(self.path("ref-%s/s.%d.%s" % (kind, n, kind))), n)
        # A PPM cut inside its header (before its size, its maximum or the
        # byte after it) is cut short too; one whose header is wrong is not
        # of its format.
        whole = read(self.path("s.1.ppm"))
        os.mkdir(self.path("header"))
        for n, data in ((1, whole[:2]), (2, whole[:6]), (3, whole[:whole.index(b"255") + 3]),
                        (4, b"P6\n40 x 24\n255\n" + whole[-100:])):
            with open(self.path("header/s.%d.ppm" % n), "wb") as f:
                f.write(data)
        status, _, err = self.convert("--skip-existing", "--frames", "1-4", self.path("s.%d.cin"),
                                      self.path("header/s.%d.ppm"))
        self.assertEqual((status, err.splitlines()[-1]), (0, "cinhost: converted 4 of 4 frames, 4 redone "
                                                             "(3 cut short, 1 not of its format)"))
        # One file: a missing output is written, one cut short is converted
        # again, a whole one is left as it is.
        inodes = []
        for target, cut in (("new.ppm", False), ("one.ppm", True), ("one.ppm", False)):
            if cut:
                with open(self.path(target), "wb") as f:
                    f.write(read(self.path("s.2.ppm"))[:-1])
            self.assertEqual(self.convert("--skip-existing", self.path("s.1.cin"), self.path(target)), (0, "", ""))
            self.assertEqual(read(self.path(target)), read(self.path("s.1.ppm")))
            inodes.append(os.stat(self.path(target)).st_ino)
        self.assertEqual(inodes[1], inodes[2])

    def test_the_summary_names_the_first_four_failures_and_counts_the_rest(self):
        status, _, err = self.convert("-j", "1", "--frames", "1-6", self.path("s.%d.cin"), self.path("o/s.%d.ppm"))
        self.assertEqual(status, 1, err)
        frames = [self.path("s.%d.cin" % n) for n in range(1, 7)]
        self.assertEqual(err.splitlines(), [NO_SUCH_FILE % shown(frame) for frame in frames] + [
            "cinhost: converted 0 of 6 frames; 6 failed: %s and 2 more" % names(*frames[:4])])

    def test_progress_lines_and_quiet(self):
        self.make_frames("s.%d.cin", range(1, 4))
        status, _, err = self.convert("--progress", self.path("s.%d.cin"), self.path("p/s.%d.ppm"))
        self.assertEqual(status, 0, err)
        lines = err.splitlines()
        self.assertRegex(lines[0], r"^cinhost: 0 of 3 frames, 0 failed$")
        self.assertEqual(lines[-1], "cinhost: converted 3 of 3 frames")
        status, _, err = self.convert("--quiet", self.path("s.%d.cin"), self.path("q/s.%d.ppm"))
        self.assertEqual((status, err), (0, ""))

    def test_the_progress_line_on_a_terminal_is_drawn_over_and_taken_off(self):
        """Standard error on a terminal (a pseudo-terminal; under Wine its
        console, which draws on it with escapes of its own): the line is
        rewritten in place and taken off before the summary. Linux erases
        with the terminal's escape; Windows draws over with spaces, which
        every console takes, and never prints the escape as characters."""
        self.make_frames("s.%d.cin", range(1, 4))
        master, slave = pty.openpty()
        process = subprocess.Popen([*e2e.RUNNER, e2e.CINHOST, "convert", self.path("s.%d.cin"), self.path("t/s.%d.ppm")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        shown_bytes, deadline = b"", time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            try:
                chunk = os.read(master, 4096) if ready else b""
            except OSError:  # the terminal's last holder has gone
                break
            if ready and not chunk:
                break
            shown_bytes += chunk
            if not ready and process.poll() is not None:
                break
        os.close(master)
        self.assertEqual(process.wait(timeout=60), 0, shown_bytes)
        # What is left once every whole escape sequence is taken out: the
        # text, carriage returns, line feeds and spaces.
        text = re.sub(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07]*\x07)", b"", shown_bytes).decode()
        self.assertNotIn("\x1b", text, shown_bytes)
        # Wine's console draws some spaces as cursor moves.
        squeezed = text.replace(" ", "")
        self.assertIn("cinhost:0of3frames,0failed", squeezed)
        self.assertRegex(squeezed, r"\rcinhost:converted3of3frames\r*\n$")
        if not e2e.RUNNER:
            self.assertIn(b"\r\x1b[Kcinhost: converted 3 of 3 frames\r\n", shown_bytes)


class Failures(Sequence):
    def test_a_corrupt_frame_in_the_middle_fails_alone(self):
        self.make_frames("s.%02d.cin", range(1, 11))
        with open(self.path("s.05.cin"), "r+b") as f:
            f.write(b"JUNK")
        os.remove(self.path("s.07.cin"))
        status, _, err = run("convert", "-j", "3", "--frames", "1-10", self.path("s.%02d.cin"), self.path("o/s.%02d.ppm"))
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        # The failures in the order they come, the summary in frame order.
        self.assertCountEqual(lines[:-1], [NOT_CINEON % shown(self.path("s.05.cin")),
                                           NO_SUCH_FILE % shown(self.path("s.07.cin"))])
        self.assertEqual(lines[-1], "cinhost: converted 8 of 10 frames; 2 failed: " +
                         names(self.path("s.05.cin"), self.path("s.07.cin")))
        self.assertEqual(sorted(os.listdir(self.path("o"))),
                         ["s.%02d.ppm" % n for n in range(1, 11) if n not in (5, 7)])

    def crashing(self, *args):
        """cinhost with the crashing module: (exit status, standard error)."""
        done = subprocess.run([*e2e.RUNNER, e2e.CINHOST, "--module", CRASHING_MODULE, *args],
                              capture_output=True, text=True, env=dict(os.environ, **crashing_module_env()), timeout=60)
        return done.returncode, done.stderr

    def test_a_crashing_worker_fails_its_frame_and_the_rest_go_on(self):
        self.make_frames("s.%d.cin", range(1, 9))
        os.rename(self.path("s.4.cin"), self.path("crash.4.cin"))
        os.symlink("crash.4.cin", self.path("s.4.cin"))
        status, err = self.crashing("convert", "-j", "2", self.path("s.%d.cin"), self.path("o/s.%d.ppm"))
        # Whatever the module does, the frames go to the host's own names; the
        # module sees only the name it is given.
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines(), [worker_crashed(self.path("s.4.cin")),
                                            "cinhost: converted 7 of 8 frames; 1 failed: " + shown(self.path("s.4.cin"))])
        names = sorted(os.listdir(self.path("o")))
        if e2e.WINDOWS:
            # Windows has no unnamed files: the crash may leave the frame's
            # hidden temporary file, as a crash of cinhost itself does.
            names = [name for name in names if not re.match(r"^\.s\.4\.ppm\.[0-9a-f]{16}\.tmp$", name)]
        self.assertEqual(names, ["s.%d.ppm" % n for n in range(1, 9) if n != 4])

    def test_the_summary_names_failures_in_frame_order_whatever_order_they_came_in(self):
        """Frame 1 is held in its worker, and crashes once frames 2-6 (not
        there) have failed in the other."""
        if e2e.WINDOWS:
            self.skipTest("the hold of the crashing module is POSIX's")
        make_chart(self.path("hold-crash.cin"))
        os.symlink("hold-crash.cin", self.path("s.1.cin"))
        frames = [self.path("s.%d.cin" % n) for n in range(1, 7)]
        failures = [NO_SUCH_FILE % shown(frame) for frame in frames[1:]]
        batch = Watched(self, "convert", "-j", "2", "--frames", "1-6", self.path("s.%d.cin"), self.path("o/s.%d.ppm"),
                        crashing=True)
        batch.wait_for(HOLDING % "hold-crash.cin", *failures)
        batch.release()
        status, _, lines = batch.finish()
        self.assertEqual(status, 1, lines)
        self.assertCountEqual(lines[:-2], [HOLDING % "hold-crash.cin"] + failures)
        self.assertEqual(lines[-2:], [worker_crashed(frames[0]),
                                      "cinhost: converted 0 of 6 frames; 6 failed: %s and 2 more" % names(*frames[:4])])

    def test_a_module_that_delivers_fewer_rows_fails_the_conversion(self):
        make_chart(self.path("fewer.cin"))
        for target in ["o.ppm"] + ([] if e2e.NO_PNG else ["o.png"]):
            with self.subTest(target=target):
                status, err = self.crashing("convert", self.path("fewer.cin"), self.path(target))
                self.assertEqual(status, 1, err)
                self.assertEqual(err.splitlines(), [FEWER_ROWS % shown(self.path("fewer.cin"))])
                self.assertEqual(self.listing(), ["fewer.cin"])

    def test_fail_fast_starts_nothing_after_the_first_failure(self):
        self.make_frames("s.%02d.cin", range(1, 31))
        with open(self.path("s.03.cin"), "r+b") as f:
            f.write(b"JUNK")
        status, _, err = run("convert", "-j", "1", "--fail-fast", self.path("s.%02d.cin"), self.path("o/s.%02d.ppm"))
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines(), [
            NOT_CINEON % shown(self.path("s.03.cin")),
            "cinhost: converted 2 of 30 frames; 1 failed: %s; 27 not done, stopped at the first failure" %
            shown(self.path("s.03.cin"))])
        self.assertEqual(sorted(os.listdir(self.path("o"))), ["s.01.ppm", "s.02.ppm"])


class WorkerLimits(Sequence):
    """Workers that the process and descriptor limits do not let start: the
    frames go to those that run, or to cinhost itself, and none fails."""

    def reel(self, count):
        make_chart(self.path("scan.0001.cin"), size="16x8")
        for n in range(2, count + 1):
            os.link(self.path("scan.0001.cin"), self.path("scan.%04d.cin" % n))
        status, _, err = run("convert", self.path("scan.0001.cin"), self.path("one.ppm"))
        self.assertEqual(status, 0, err)
        return read(self.path("one.ppm"))

    def check_outputs(self, done, count, expected, notes):
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(lines[-1], "cinhost: converted %d of %d frames" % (count, count))
        for line in lines[:-1]:
            self.assertTrue(any(re.search(note, line) for note in notes), line)
        self.assertEqual(sorted(os.listdir(self.path("o"))), ["s.%04d.ppm" % n for n in range(1, count + 1)])
        self.assertEqual(set(self.contents("o/*").values()), {expected})

    def test_a_process_limit_as_a_new_user(self):
        if os.geteuid() != 0:
            e2e.lacking(self, "needs root, to run as the user nobody whose processes the limit counts")
        expected = self.reel(150)
        host, _, kwargs = self.unprivileged_copy()
        os.chmod(self.dir, 0o777)
        started_fewer = r"^cinhost: cannot start another worker process \(Resource temporarily unavailable\): "
        for limit, notes in [
            # Fewer jobs than asked, and perhaps fewer still that start (other
            # processes of the user's count too).
            (30, [r"^cinhost: 29 jobs at once, not 100: the process limit of 30 \(ulimit -u\) allows no more$",
                  started_fewer + r"\d+ run, and more are tried again as the frames go on$"]),
            # Not one worker: cinhost converts every frame itself.
            (1, [r"^cinhost: 1 job at once, not 100: the process limit of 1 \(ulimit -u\) allows no more$",
                 started_fewer + r"cinhost works on the frames itself until one starts$"]),
        ]:
            with self.subTest(limit=limit):
                shutil.rmtree(self.path("o"), ignore_errors=True)
                script = 'ulimit -u %d && exec "$0" convert -j 100 "$1" "$2"' % limit
                # A sanitizer build's leak check needs a thread of its own at
                # the end, which a limit of one process does not let it have.
                env = dict(kwargs.get("env", os.environ))
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                try:
                    done = subprocess.run(["bash", "-c", script, host, self.path("scan.%04d.cin"),
                                           self.path("o/s.%04d.ppm")],
                                          capture_output=True, text=True, timeout=120, **dict(kwargs, env=env))
                except PermissionError as error:
                    e2e.lacking(self, "cannot run as user nobody here: %s" % error)
                self.check_outputs(done, 150, expected, notes)
                self.assertTrue(re.search(notes[-1 if limit == 1 else 0], done.stderr, re.M), done.stderr)

    def test_the_common_descriptor_limit(self):
        expected = self.reel(1000)
        done = subprocess.run(["bash", "-c", 'ulimit -n 1024 && exec "$0" convert -j 1000 "$1" "$2"', e2e.CINHOST,
                               self.path("scan.%04d.cin"), self.path("o/s.%04d.ppm")],
                              capture_output=True, text=True, timeout=300)
        self.check_outputs(done, 1000, expected,
                           [r"^cinhost: \d+ jobs at once, not 1000: the open-file limit of 1024 \(ulimit -n\) "
                            r"allows no more$"])


class Interrupt(Sequence):
    @property
    def kind(self):
        return "ppm" if e2e.NO_PNG else "png"

    def interrupted_run(self, sig):
        """A run on big frames, stopped by sig once some frames are out."""
        if not os.path.exists(self.path("s.0001.cin")):
            make_chart(self.path("s.0001.cin"), size="1024x778")
            for n in range(2, 121):
                os.link(self.path("s.0001.cin"), self.path("s.%04d.cin" % n))
        process = cinhost("convert", "-j", "2", self.path("s.%04d.cin"), self.path("o/s.%04d." + self.kind),
                          start_new_session=True, preexec_fn=e2e.default_stop_signals)
        deadline = time.time() + 60
        while time.time() < deadline and len(glob.glob(self.path("o/*." + self.kind))) < 4:
            time.sleep(0.005)
        # Ctrl-C reaches the whole process group, workers too; kill reaches cinhost alone.
        if sig == signal.SIGINT:
            os.killpg(process.pid, sig)
        else:
            process.send_signal(sig)
        _, err = process.communicate(timeout=60)
        return process.returncode, err.decode().replace("\r\n", "\n")

    def test_sigint_leaves_no_temporary_file_and_a_rerun_finishes_the_rest(self):
        # Wine passes SIGINT on, as the console's Ctrl-C, and no other signal.
        stops = ((signal.SIGINT, 130),) if e2e.WINDOWS else ((signal.SIGINT, 130), (signal.SIGTERM, 143))
        for sig, status in stops:
            with self.subTest(signal=sig):
                got, err = self.interrupted_run(sig)
                self.assertEqual(got, status, err)
                # Said at once: the frames in progress have a while to finish.
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertIn(lines[0], [STOPPING % (sig.name, 2), STOPPING_ONE % sig.name])
                m = re.fullmatch(re.escape(INTERRUPTED).replace("%d", r"(\d+)"), lines[1])
                self.assertTrue(m, err)
                self.assertEqual(m.group(2), "120")
                outputs = os.listdir(self.path("o"))
                # Every output there is whole, and nothing else is there.
                self.assertEqual(len(outputs), int(m.group(1)))
                self.assertEqual(int(m.group(1)) + int(m.group(3)), 120)
                self.assertGreater(int(m.group(3)), 0)
                for name in outputs:
                    self.assertRegex(name, r"^s\.\d{4}\.%s$" % self.kind)
                status, _, err = run("convert", "--skip-existing", self.path("s.%04d.cin"),
                                     self.path("o/s.%04d." + self.kind))
                self.assertEqual(status, 0, err)
                self.assertEqual(err.splitlines(), ["cinhost: converted %s of 120 frames, %s already there" %
                                                    (m.group(3), m.group(1))])
                self.assertEqual(len(os.listdir(self.path("o"))), 120)
                # All from the same input: the same bytes, none cut short.
                self.assertEqual(len(set(self.contents("o/*").values())), 1)
                shutil.rmtree(self.path("o"))

    def test_a_second_signal_gives_up_the_frames_in_progress(self):
        """Both workers are paused by the test hook in their first frame, and
        never finish it: the first of two signals sent at once asks the run
        to stop, the second ends the frames in progress. Either signal's exit
        status may come out."""
        if e2e.WINDOWS:
            self.skipTest("two signals at once: POSIX signals")
        self.make_frames("s.%d.cin", range(1, 5))
        # The grace (set by the tests' hook) is far longer than the wait for
        # the end: the second signal does not wait for it.
        batch = Watched(self, "convert", "-j", "2", self.path("s.%d.cin"), self.path("o/s.%d.ppm"),
                        env={"CINHOST_TEST_PAUSE_AFTER_ROWS": "8", "CINHOST_TEST_STOP_GRACE_SECONDS": "600"})
        batch.wait_for(PAUSED, PAUSED)
        batch.process.send_signal(signal.SIGINT)
        batch.process.send_signal(signal.SIGTERM)
        status, _, lines = batch.finish()
        self.assertIn(status, (130, 143), lines)
        # The stop is told by the signal whose exit status comes out.
        stopped_by = "SIGINT" if status == 130 else "SIGTERM"
        stopping = (STOPPING % (stopped_by, 2)).replace("have 5 s", "have 600 s")
        self.assertEqual(lines, [PAUSED, PAUSED, stopping, INTERRUPTED_GIVING_UP % (
            0, 4, 4, 2, ", ".join(e2e.shown(self.path("s.%d.cin" % n)) for n in (1, 2)))])
        if self.unnamed_files_work():
            self.assertEqual(os.listdir(self.path("o")), [])

    def test_workers_held_in_the_module_are_ended_after_two_stops(self):
        """Both workers are held inside the module's load (the crashing
        module waits for a file that never comes), where the signal to give
        their frames up is never acted on: after two Ctrl-C (SIGINT to the
        group), they are ended a moment later, and the run ends with 130."""
        for n in range(1, 5):
            make_chart(self.path("hold.%d.cin" % n), size="16x8")
        batch = Watched(self, "convert", "-j", "2", self.path("hold.%d.cin"), self.path("o/s.%d.ppm"), crashing=True,
                        env={"CINHOST_TEST_HOLD_UNTIL": self.path("never")})
        batch.wait_for(HOLDING % "hold.1.cin", HOLDING % "hold.2.cin")
        os.killpg(batch.process.pid, signal.SIGINT)
        batch.wait_for(STOPPING % ("SIGINT", 2))
        os.killpg(batch.process.pid, signal.SIGINT)
        status, _, lines = batch.finish()
        self.assertEqual(status, 130, lines)
        self.assertEqual(lines[-1], INTERRUPTED_GIVING_UP % (
            0, 4, 4, 2, ", ".join(e2e.shown(self.path("hold.%d.cin" % n)) for n in (1, 2))))

    def test_a_hangup_the_caller_ignores_stays_ignored(self):
        """As under nohup: a SIGHUP while frame 1 is held in the crashing
        module changes nothing, and every frame is converted."""
        if e2e.WINDOWS:
            self.skipTest("POSIX signals")
        make_chart(self.path("hold.cin"))
        os.symlink("hold.cin", self.path("s.1.cin"))
        self.make_frames("s.%d.cin", range(2, 5))
        batch = Watched(self, "convert", "-j", "1", self.path("s.%d.cin"), self.path("o/s.%d.ppm"), crashing=True,
                        preexec_fn=e2e.hangup_ignored)
        batch.wait_for(HOLDING % "hold.cin")
        batch.process.send_signal(signal.SIGHUP)
        batch.release()
        status, _, lines = batch.finish()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, [HOLDING % "hold.cin", "cinhost: converted 4 of 4 frames"])
        self.assertEqual(sorted(os.listdir(self.path("o"))), ["s.%d.ppm" % n for n in range(1, 5)])


class Workers(Sequence):
    """The worker processes themselves: side by side, one killed in the
    middle of its frame, two stops, and names of every kind sent to them."""

    def workers_of(self, host):
        """The workers of a cinhost started in a session of its own: the
        processes of the session in worker mode (Windows, under Wine) or
        forked from a copy of the same program (POSIX)."""
        processes = {}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmdline = f.read()
            except (OSError, ValueError):
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == host.pid:
                processes[int(entry)] = (int(fields[1]), cmdline)
        return sorted(pid for pid, (parent, cmdline) in processes.items()
                      if b"\0--batch-worker\0" in cmdline or
                      (parent in processes and processes[parent][1] == cmdline))

    def writes_into(self, pid, folder):
        """Whether the process holds a file of the folder open."""
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(folder + "/"):
                    return True
            except OSError:
                pass
        return False

    def deliver(self, process, sig):
        """Sends the signal and returns once it has left the pending set, so
        that a next one cannot merge with it."""
        process.send_signal(sig)
        deadline = time.time() + 60
        while time.time() < deadline:
            with open("/proc/%d/status" % process.pid) as f:
                status = f.read()
            pending = [int(re.search(r"^%s:\s*([0-9a-f]+)$" % kind, status, re.M).group(1), 16)
                       for kind in ("SigPnd", "ShdPnd")]
            if not any(mask & (1 << (sig - 1)) for mask in pending):
                return
            time.sleep(0.001)
        self.fail("signal %d not delivered" % sig)

    def test_frames_run_side_by_side_and_a_killed_worker_fails_only_its_frame(self):
        # The hook catches frames 1 to 3, each tall enough, in their middle;
        # the short frames after them go through the fourth worker.
        self.make_frames("s.%02d.cin", [1, 2, 3], size="16x32")
        self.make_frames("s.%02d.cin", range(4, 13), size="16x4")
        out = self.path("o")
        process = cinhost("convert", "-j", "4", self.path("s.%02d.cin"), os.path.join(out, "s.%02d.ppm"),
                          start_new_session=True, env=dict(os.environ, CINHOST_TEST_PAUSE_AFTER_ROWS="8"))
        try:
            for _ in range(3):
                self.assertIn("test hook: paused after 8 rows", process.stderr.readline().decode())
            deadline = time.time() + 60
            while len(glob.glob(os.path.join(out, "s.*.ppm"))) < 9 and time.time() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(glob.glob(os.path.join(out, "s.*.ppm"))), 9)
            workers = self.workers_of(process)
            self.assertEqual(len(workers), 4, workers)
            busy = [pid for pid in workers if self.writes_into(pid, out)]
            self.assertEqual(len(busy), 3, workers)
            # A crash. (On POSIX SIGKILL is the kernel's at a memory limit,
            # whose frame is tried again: e2e_limits.py; under Wine it ends
            # the process as a crash would.)
            os.kill(busy[0], signal.SIGKILL if e2e.WINDOWS else signal.SIGABRT)
            line = process.stderr.readline().decode()
            self.assertRegex(line, r"s\.0[123]\.cin: the worker converting it ended \(")
            killed = re.search(r"(s\.0[123])\.cin", line).group(1)
            # A stop lets the frames in progress go on; a second gives them up.
            self.deliver(process, signal.SIGINT)
            self.assertIsNone(process.poll())
            self.deliver(process, signal.SIGINT)
            status = process.wait(timeout=60)
            err = process.stderr.read().decode().replace("\r\n", "\n")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            process.stdout.close()
            process.stderr.close()
        self.assertEqual(status, 130, err)
        self.assertRegex(err, r"(?m)^cinhost: interrupted: converted 9 of 12 frames; 1 failed: \S*%s\.cin; "
                              r"2 not done, 2 of them stopped unfinished: \S*s\.0[123]\.cin, \S*s\.0[123]\.cin "
                              r"\(a rerun with --skip-existing converts the rest\)$" % killed)
        # Windows has no unnamed files: the killed worker leaves its frame's
        # hidden temporary file, which the host removes once its workers
        # have ended.
        self.assertEqual(sorted(os.listdir(out)), ["s.%02d.ppm" % n for n in range(4, 13)])

    def test_a_worker_that_ends_while_idle_loses_no_frame(self):
        """-j 2 to the stream: frame 1 is held in one worker while the other
        converts frames 2 to 4, as far ahead as the stream lets it, and
        waits idle. Killed there, the frame it was to take next goes to
        another worker: all 8 frames come out, in order."""
        if e2e.WINDOWS:
            self.skipTest("the hold of the crashing module is POSIX's")
        size = lambda n: (30 + 2 * n, 20 + n)
        for n in range(1, 9):
            make_chart(self.path("s.%d.cin" % n), size="%dx%d" % size(n))
        os.rename(self.path("s.1.cin"), self.path("hold.1.cin"))
        os.symlink("hold.1.cin", self.path("s.1.cin"))
        os.mkdir(self.path("tmp"))
        stream = Watched(self, "convert", "-j", "2", self.path("s.%d.cin"), "-", "--to", "ppm", crashing=True,
                         env={"TMPDIR": self.path("tmp")})
        stream.wait_for(HOLDING % "hold.1.cin")
        deadline = time.monotonic() + 60
        while len(glob.glob(self.path("tmp/*/*"))) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(glob.glob(self.path("tmp/*/*"))), 3)
        workers = self.workers_of(stream.process)
        idle = [pid for pid in workers if not self.writes_into(pid, self.dir)]
        self.assertEqual((len(workers), len(idle)), (2, 1), workers)
        os.kill(idle[0], signal.SIGKILL)
        stream.release()
        status, out, lines = stream.finish()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, [HOLDING % "hold.1.cin", "cinhost: converted 8 of 8 frames"])
        self.assertEqual([frame[:2] for frame in read_ppm_stream(out)], [size(n) for n in range(1, 9)])

    def test_names_of_every_kind_reach_the_workers(self):
        """Spaces, quotes, shell and cmd characters and other scripts, in
        the inputs, the folders and the patterns; Windows forbids '"'."""
        names = ["two  words.cin", "it's.cin", "a&b;c^d!e.cin", "é ñ 日本.cin"]
        if not e2e.WINDOWS:
            names.append('say "cheese".cin')
        os.mkdir(self.path("in é 'x'"))

        def chart(name, orientation):
            # Written under a plain name: make-chart is no part of this test.
            make_chart(self.path("chart.cin"), orientation=orientation)
            os.replace(self.path("chart.cin"), self.path(os.path.join("in é 'x'", name)))

        for n, name in enumerate(names):
            chart(name, n % 4)
        inputs = [self.path(os.path.join("in é 'x'", name)) for name in names]
        status, _, err = run("convert", "-j", "2", "--to", "png", *inputs, self.path("out ö 語/"))
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(self.path("out ö 語"))), sorted(n[:-4] + ".png" for n in names))
        for name in names:
            for n in (1, 2):
                chart(name[:-4] + " %d.cin" % n, n)
            status, _, err = run("convert", "-j", "2", self.path(os.path.join("in é 'x'", name[:-4] + " #.cin")),
                                 self.path(os.path.join("seq ü", name[:-4] + " #.ppm")))
            self.assertEqual(status, 0, err)
            for n in (1, 2):
                self.assertEqual(run("convert", self.path(os.path.join("in é 'x'", name[:-4] + " %d.cin" % n)),
                                     self.path("one.ppm"))[0], 0)
                self.assertEqual(read(self.path(os.path.join("seq ü", name[:-4] + " %d.ppm" % n))),
                                 read(self.path("one.ppm")))


class Stream(Sequence):
    def test_frames_in_order_to_ffmpeg(self):
        self.make_frames("s.%06d.cin", range(1, 9), size="32x16")
        command = "%s convert -j 4 '%s' - --to ppm | ffmpeg -loglevel error -f image2pipe -c:v ppm -i - " \
                  "-f rawvideo -pix_fmt rgb24 -" % (
                      " ".join("'%s'" % word for word in [*e2e.RUNNER, e2e.CINHOST]), self.path("s.%06d.cin"))
        # The frames wait in a folder of TMPDIR. Not under Wine, whose server
        # lives in TMPDIR: another would start there for the same prefix.
        os.mkdir(self.path("tmp"))
        env = dict(os.environ) if e2e.WINDOWS else dict(os.environ, TMPDIR=self.path("tmp"))
        done = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        # ffmpeg's frames are the pictures of the files, in frame order.
        expected = b""
        for n in range(1, 9):
            self.assertEqual(run("convert", self.path("s.%06d.cin" % n), self.path("f.ppm"))[0], 0)
            expected += read_ppm(self.path("f.ppm"))[2]
        self.assertEqual(len(done.stdout), len(expected))
        self.assertEqual(done.stdout, expected)
        # No temporary frame stays behind.
        self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_the_stream_is_the_frames_one_after_another(self):
        self.make_frames("s.%d.cin", range(1, 6))
        done = subprocess.run([*e2e.RUNNER, e2e.CINHOST, "convert", self.path("s.%d.cin"), "-", "--to", "ppm"],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = b""
        for n in range(1, 6):
            run("convert", self.path("s.%d.cin" % n), self.path("f.ppm"))
            expected += read(self.path("f.ppm"))
        self.assertEqual(done.stdout, expected)

    def single_conversions(self, *paths):
        """The PPM frames that converting each file alone gives."""
        frames = []
        for path in paths:
            self.assertEqual(run("convert", path, self.path("f.ppm"))[0], 0)
            frames.append(read_ppm(self.path("f.ppm")))
        return frames

    def test_frames_go_out_in_frame_order_whatever_order_they_finish_in(self):
        """Frame 1 is held in its worker until frame 4, corrupt, has failed in
        the other: frames 2 and 3 are done by then, and wait for frame 1. The
        failed frame is left out and the stream goes on. Each frame has a
        size of its own, so that each picture is told from the others."""
        if e2e.WINDOWS:
            self.skipTest("the hold of the crashing module is POSIX's")
        for n in range(1, 7):
            make_chart(self.path("s.%d.cin" % n), size="%dx%d" % (30 + 2 * n, 20 + n))
        os.rename(self.path("s.1.cin"), self.path("hold.1.cin"))
        os.symlink("hold.1.cin", self.path("s.1.cin"))
        with open(self.path("s.4.cin"), "r+b") as f:
            f.write(b"JUNK")
        corrupt = NOT_CINEON % shown(self.path("s.4.cin"))
        stream = Watched(self, "convert", "-j", "2", self.path("s.%d.cin"), "-", "--to", "ppm", crashing=True)
        stream.wait_for(HOLDING % "hold.1.cin", corrupt)
        stream.release()
        status, out, lines = stream.finish()
        self.assertEqual(status, 1, lines)
        self.assertCountEqual(lines[:-1], [HOLDING % "hold.1.cin", corrupt])
        self.assertEqual(lines[-1], "cinhost: converted 5 of 6 frames; 1 failed: " + shown(self.path("s.4.cin")))
        self.assertEqual(read_ppm_stream(out), self.single_conversions(
            *[self.path("hold.1.cin")] + [self.path("s.%d.cin" % n) for n in (2, 3, 5, 6)]))

    def test_a_closed_pipe_stops_the_run(self):
        """The reader takes whole frames, then 10 bytes of the next (each
        larger than the pipe holds), and closes the pipe: no frame starts
        after that, and the summary counts the frames that reached the
        reader, not those converted ahead, and names the frames to send."""
        make_chart(self.path("s.01.cin"), size="512x256")
        for n in range(2, 21):
            os.link(self.path("s.01.cin"), self.path("s.%02d.cin" % n))
        frame = 512 * 256 * 3 + len(b"P6\n512 256\n255\n")
        for whole, summary in [
            (0, "cinhost: converted 0 of 20 frames; 20 not done (a rerun with --frames 1-20 sends the rest)"),
            (3, "cinhost: converted 3 of 20 frames; 17 not done (a rerun with --frames 4-20 sends the rest)"),
        ]:
            with self.subTest(whole=whole):
                reader, writer = os.pipe()
                self.assertGreater(frame, fcntl.fcntl(writer, fcntl.F_GETPIPE_SZ))
                stream = Watched(self, "convert", "-j", "1", self.path("s.%02d.cin"), "-", "--to", "ppm",
                                 stdout=writer)
                os.close(writer)
                taken = b""
                while len(taken) < whole * frame + 10:
                    chunk = os.read(reader, whole * frame + 10 - len(taken))
                    if not chunk:
                        break
                    taken += chunk
                os.close(reader)
                status, _, lines = stream.finish()
                self.assertEqual(taken[whole * frame:], b"P6\n512 256")
                self.assertEqual(status, 1, lines)
                self.assertEqual(lines, [PIPE_CLOSED, summary])


class InfoOfMany(Sequence):
    def test_json_lines_name_each_file_and_a_failure_does_not_stop_the_rest(self):
        self.make_frames("s.%d.cin", [1, 2, 3])
        with open(self.path("bad.cin"), "wb") as f:
            f.write(b"not a cineon file at all" * 100)
        with open(self.path("s.1.cin"), "rb") as f, open(self.path("cut.cin"), "wb") as g:
            g.write(f.read()[:3000])
        inputs = [self.path("s.%d.cin"), self.path("bad.cin"), self.path("cut.cin"), self.path("s.1.cin")]
        status, out, err = run("info", "--json", *inputs)
        self.assertEqual(status, 1)
        self.assertRegex(err.strip(), r"^cinhost: \S*bad\.cin: not a Cineon file \(RC_FILE_FORMAT, -9\)$")
        # One line per input, in order, the failed one as its error.
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([os.path.basename(l["file"]) for l in lines],
                         ["s.1.cin", "s.2.cin", "s.3.cin", "bad.cin", "cut.cin", "s.1.cin"])
        self.assertEqual(lines[3], {"path": self.path("bad.cin"), "file": self.path("bad.cin"), "error": "not a Cineon file", "code": "RC_FILE_FORMAT"})
        self.assertRegex(lines[4]["warning"], r"^the file is cut short: 3000 bytes")
        for line in lines[:3] + lines[4:]:
            self.assertEqual(line, json.loads(run("info", "--json", line["file"])[1]))
        # The same with --header.
        status, out, _ = run("info", "--header", "--json", *inputs)
        self.assertEqual(status, 1)
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([os.path.basename(l.get("path", l.get("file"))) for l in lines],
                         ["s.1.cin", "s.2.cin", "s.3.cin", "bad.cin", "cut.cin", "s.1.cin"])
        self.assertEqual(lines[3], {"path": self.path("bad.cin"), "error": "not a Cineon file", "code": "RC_FILE_FORMAT"})
        # Text: one block a file, each as info of that file alone gives it,
        # and an empty line after each.
        status, out, _ = run("info", self.path("s.#.cin"), "--frames", "2-3")
        self.assertEqual(status, 0)
        alone = [run("info", self.path("s.%d.cin" % n))[1] for n in (2, 3)]
        self.assertEqual(out, "".join(block + "\n" for block in alone))


class BatchUsage(Sequence):
    def test_bad_input_is_refused_before_any_work(self):
        self.make_frames("s.%d.cin", [1, 2])
        make_chart(self.path("a.cin"))
        os.mkdir(self.path("other"))
        make_chart(self.path("other/a.cin"))
        e2e.write_ppm(self.path("in.1.ppm"), 1, 1, bytes(3))
        s, o = self.path("s.%d.cin"), self.path("o.%d.ppm")
        for args, message in [
            ((s, self.path("o.%4d.ppm")), r"o\.%4d\.ppm: malformed frame field %4d"),
            ((self.path("s.%d.%d.cin"), o), r"more than one frame field"),
            ((self.path("s.#%d.cin"), o), r"more than one frame field"),
            ((s, o, "--frames", "1-x"), r"--frames '1-x': malformed item '1-x'"),
            ((s, o, "--frames", ""), r"the frame list is empty"),
            ((s, o, "--frames", "1,,2"), r"malformed item ''"),
            ((s, o, "--frames", "5-1"), r"the range 5-1 runs backwards"),
            ((s, o, "--frames", "1-1000000000000"), r"past the largest frame number"),
            ((s, o, "--frames", "0-999999,1000000-2000000"), r"more than 1000000 frames"),
            ((self.path("a.cin"), self.path("other/a.cin"), self.path("out/"), "--to", "ppm"),
             r"a\.cin and \S*a\.cin would both write \S*out/a\.ppm"),
            ((s, self.path("o.ppm")), r"the output of the pattern \S+ needs a frame field too"),
            ((self.path("a.cin"), self.path("o.%d.ppm")), r"an output pattern takes one input pattern"),
            ((self.path("a.cin"), self.path("b.ppm"), "--frames", "1"), r"--frames needs an input pattern"),
            ((self.path("a.cin"), self.path("s.1.cin"), self.path("c.ppm"), "--to", "ppm"),
             r"several inputs go into a folder"),
            ((self.path("a.cin"), self.path("out/")), r"writing into the folder \S+ needs --to"),
            ((s, "-"), r"output - needs --to ppm or --to png"),
            ((s, "-", "--to", "ppm", "--skip-existing"), r"--skip-existing does not go with output -"),
            ((s, o, "-j", "0"), r"-j \(--jobs\) takes a number of jobs from 1"),
            ((s, o, "--chunk", "4/4"), r"--chunk '4/4': the chunks of 4 are numbered 0 to 3"),
            ((s, o, "--chunk", "0/0"), r"--chunk '0/0': the number of chunks must be at least 1"),
            ((s, o, "--chunk", "/4"), r"--chunk '/4': use K/N"),
            ((s, o, "--chunk", "1-4"), r"--chunk '1-4': use K/N"),
            ((s, o, "--chunk", "1/4", "--frames", "x"), r"--frames 'x': malformed item"),
            ((s, o, "--to", "gif"), r"--to takes png, ppm or cin"),
            ((s, self.path("o.%d.png"), "--to", "ppm"), r"--to does not match"),
            ((self.path("in.%d.ppm"), self.path("o.%d.png")), r"one side of a conversion must be \.cin"),
        ]:
            with self.subTest(args=args):
                before = self.listing()
                status, out, err = run("convert", *args)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, r"^cinhost: .*" + message + r".*\(see 'cinhost --help'\)$")
                self.assertEqual(self.listing(), before)
        status, _, err = run("info", s, "--jobs", "2")
        self.assertEqual(status, 2)
        self.assertRegex(err, r"--jobs goes with convert and check only")

    def test_a_pattern_that_matches_nothing_is_a_failure(self):
        status, _, err = run("convert", self.path("none.%04d.cin"), self.path("o.%04d.ppm"))
        self.assertEqual(status, 1)
        self.assertRegex(err.strip(), r"^cinhost: \S*none\.%04d\.cin: no file matches the frame pattern$")
        self.assertEqual(self.listing(), [])


def recipe(name):
    """The shell block of the guide that follows <!-- recipe: name -->."""
    with open(README) as f:
        text = f.read()
    after = text[text.index("<!-- recipe: %s -->" % name):].splitlines()[1:]
    lines = []
    for line in after:
        if line.startswith("    "):
            lines.append(line[4:])
        elif lines and line.strip():
            break
    return "\n".join(lines).strip() + "\n"


class Farm(Sequence):
    """The guide's recipes, run as they stand on frames 1001 to 1100."""

    def setUp(self):
        if e2e.NO_PNG:
            self.skipTest("the recipes write PNG, which this build cannot")
        super().setUp()
        make_chart(self.path("scan.1001.cin"), size="16x8")
        for n in range(1002, 1101):
            os.link(self.path("scan.1001.cin"), self.path("scan.%04d.cin" % n))
        make_chart(self.path("scan.1050.cin.new"), size="16x8", orientation=2)
        os.replace(self.path("scan.1050.cin.new"), self.path("scan.1050.cin"))
        os.mkdir(self.path("bin"))
        os.symlink(e2e.CINHOST, self.path("bin/cinhost"))
        self.env = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"])

    def check_every_frame(self):
        self.assertEqual(run("convert", "-j", "1", self.path("scan.%04d.cin"), self.path("ref/scan.%04d.png"))[0], 0)
        self.assertEqual(self.contents("png/*"), self.contents("ref/*"))
        self.assertEqual(len(self.contents("png/*")), 100)

    def shell(self, script, **env):
        done = subprocess.run(["bash", "-c", script], cwd=self.dir, env=dict(self.env, **env),
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def test_gnu_parallel_over_local_job_slots(self):
        self.shell(recipe("parallel-local"))
        self.check_every_frame()

    def test_gnu_parallel_over_hosts(self):
        script = recipe("parallel-hosts")
        self.assertIn("--sshlogin 8/render1,8/render2 --workdir /shows/reel3", script)
        self.shell(script.replace("8/render1,8/render2", "2/:").replace("/shows/reel3", self.dir))
        self.check_every_frame()
        # One line for each of the 16 chunks, after the heading: exit status 0.
        with open(self.path("reel3.joblog")) as f:
            rows = [line.split("\t") for line in f.read().splitlines()[1:]]
        self.assertEqual(sorted(int(row[6]) for row in rows), [0] * 16)

    def test_slurm_job_array(self):
        """On a real cluster too: scripts/stages/45-farm.sh."""
        script = recipe("slurm")
        self.assertTrue(script.startswith("#!/bin/bash\n#SBATCH "))
        for line in ("#SBATCH --array=0-3\n", "#SBATCH --mem-per-cpu=", "#SBATCH --time=", "#SBATCH --output=logs/",
                     "#SBATCH --error=logs/", "#SBATCH --requeue\n", '"$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT"'):
            self.assertIn(line, script)
        self.assertNotIn("--quiet", script)
        for task in range(4):
            done = self.shell(script, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_COUNT="4", SLURM_CPUS_PER_TASK="2")
            # The task's summary line is its log.
            self.assertRegex(done.stderr, r"(?m)^cinhost: converted 25 of 25 frames$")
            self.assertEqual(sorted(os.listdir(self.path("png"))),
                             ["scan.%04d.png" % n for n in range(1001, 1001 + 25 * (task + 1))])
        self.check_every_frame()

    def test_kubernetes_indexed_job(self):
        """The container's command line, once for each completion index, with
        Kubernetes' $(NAME) put in place from its environment."""
        if e2e.NO_PNG:
            return
        manifest = recipe("kubernetes")
        for line in ("kind: Job", "completionMode: Indexed", "completions: 4", "workingDir: /shows/reel3",
                     "backoffLimitPerIndex:", "ttlSecondsAfterFinished:", "runAsUser:", "runAsGroup:"):
            self.assertIn(line, manifest)
        # Requests and limits of both, and -j left to follow the cpu limit.
        resources = re.search(r"(?ms)^(\s*)resources:\n(.*?)^\1\S", manifest).group(2)
        self.assertRegex(resources, r"requests:\s+cpu: \S+\s+memory: \S+\s+limits:\s+cpu: \S+\s+memory: \S+")
        command = json.loads(re.search(r"^\s*command: (\[.*\])$", manifest, re.M).group(1))
        self.assertNotIn("-j", command)
        for index in range(4):
            env = dict(self.env, JOB_COMPLETION_INDEX=str(index))
            args = [re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], arg) for arg in command]
            done = subprocess.run(args, cwd=self.dir, env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.check_every_frame()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--crashing-module")
    parser.add_argument("--module")
    parser.add_argument("--readme")
    ours, rest = parser.parse_known_args()
    CRASHING_MODULE = ours.crashing_module and os.path.abspath(ours.crashing_module)
    REAL_MODULE = ours.module and os.path.abspath(ours.module)
    README = ours.readme
    sys.argv = [sys.argv[0]] + rest
    e2e.main()
