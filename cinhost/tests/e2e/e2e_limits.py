#!/usr/bin/env python3
"""A batch inside its memory and CPU limits (POSIX):

- Admission: frames wait for memory rather than fail, and only one that
  does not fit even alone fails, with the figures (the memory available set
  by CINHOST_TEST_AVAILABLE_MEMORY); a worker killed by SIGKILL is tried
  again once, alone, and killed again fails naming the limit
  (CINHOST_TEST_KILL_ONCE, CINHOST_TEST_KILL_INPUT); `check` keeps to the
  same budget.
- Real control groups (the tests run as root): a reel of 4096 x 3112 frames
  converted to PNG with -j 8 in a 128 MiB cgroup v1 memory limit and, where
  the machine's v2 tree has the memory controller, in a cgroup v2 one:
  every frame, byte-identical to a conversion outside, none killed; a
  2-processor CPU quota gives 2 workers by default and --version names it.
  Each test makes its groups under the process's own, moves only the
  cinhost it starts into them, and removes them after; where none can be
  made, it is skipped with the reason.

Frames look like scans: grain over a level that changes at a cut.

Usage: e2e_limits.py --cinhost PATH --make-chart PATH [unittest arguments]
"""
import json
import os
import random
import re
import signal
import subprocess
import time
import unittest

import e2e
from e2e import Folder, make_chart, run

MIB = 1 << 20


def grainy_frame(path, size, level, seed):
    """A Cineon frame of make-chart's header whose codes are `level` (one
    per channel, a multiple of 64) with six bits of grain on each."""
    make_chart(path, size=size)
    width, height = (int(n) for n in size.split("x"))
    with open(path, "r+b") as f:
        head = f.read(8)
        offset = int.from_bytes(head[4:8], "big")
        pixels = width * height
        # Pixel words: red, green and blue codes in bits 22, 12 and 2 up.
        word = lambda r, g, b: ((r << 22) | (g << 12) | (b << 2)).to_bytes(4, "big")
        mask = int.from_bytes(word(63, 63, 63) * pixels, "big")
        base = int.from_bytes(word(*level) * pixels, "big")
        noise = int.from_bytes(random.Random(seed).randbytes(4 * pixels), "big")
        f.seek(offset)
        f.write(((noise & mask) | base).to_bytes(4 * pixels, "big"))


def reel(test, pattern, frames, size):
    """A reel of two shots (the cut halfway), each frame its own grain;
    frames past the third of a shot are links to the earlier ones, so that
    a long reel of 4K frames costs little disk."""
    shots = [(384, 448, 320), (576, 512, 640)]
    for n in range(1, frames + 1):
        shot = 0 if n <= frames // 2 else 1
        first = 1 if shot == 0 else frames // 2 + 1
        if n - first < 3:
            grainy_frame(test.path(pattern % n), size, shots[shot], seed=n)
        else:
            os.link(test.path(pattern % (first + (n - first) % 3)), test.path(pattern % n))


def contents(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


class Admission(Folder):
    def test_frames_wait_for_memory_and_only_one_too_large_alone_fails(self):
        """A 1024 x 778 frame as PNG needs about 7.6 MiB with one thread;
        in 12 MiB, -j 8 converts a reel one at a time, the same bytes as
        -j 1 without a limit. A channel-interleaved frame of the same size needs 13 bytes
        a pixel more than fits: it fails alone, with its figures, and the
        rest are converted."""
        reel(self, "r.%04d.cin", 12, "1024x778")
        env = dict(os.environ, CINHOST_TEST_AVAILABLE_MEMORY=str(12 * MIB))
        for jobs, hook in (("8", env), ("1", None)):
            status, _, err = run("convert", "--raw", "-j", jobs, self.path("r.%04d.cin"),
                                 self.path("j%s/r.%%04d.png" % jobs), env=hook)
            self.assertEqual(status, 0, err)
            self.assertRegex(err, r"converted 12 of 12 frames")
        self.assertEqual(contents(self.path("j8")), contents(self.path("j1")))
        self.assertEqual(len(contents(self.path("j8"))), 12)

        make_chart(self.path("r.0005.wide"), size="2048x1556", interleave=2)
        os.replace(self.path("r.0005.wide"), self.path("r.0005.cin"))
        status, _, err = run("convert", "--raw", "-j", "8", self.path("r.%04d.cin"), self.path("mixed/r.%04d.png"),
                             env=env)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"(?m)^cinhost: \S*r\.0005\.cin: needs [\d.]+ MiB of memory to convert, more than the "
                              r"12\.0 MiB that is available here \(within the process's memory limits\) "
                              r"\(RC_NO_MEMORY, -1\)$")
        self.assertRegex(err, r"converted 11 of 12 frames; 1 failed: \S*r\.0005\.cin")
        self.assertEqual(sorted(os.listdir(self.path("mixed"))), ["r.%04d.png" % n for n in range(1, 13) if n != 5])

    def test_a_worker_killed_is_tried_again_alone_and_killed_twice_fails_naming_the_limit(self):
        reel(self, "r.%04d.cin", 8, "512x389")
        status, _, err = run("convert", "--raw", "-j", "1", self.path("r.%04d.cin"), self.path("one/r.%04d.png"))
        self.assertEqual(status, 0, err)
        once = self.path("kill.once")
        cases = (
            # hook, budget, exit status, what stderr says
            ({"CINHOST_TEST_KILL_ONCE": once}, None, 0,
             [r"(?m)^cinhost: \S*r\.\d{4}\.cin: the worker converting it was killed \(signal 9, Killed\); "
              r"it is tried again alone$", r"converted 8 of 8 frames$"]),
            ({"CINHOST_TEST_KILL_INPUT": "r.0006"}, 64 * MIB, 1,
             [r"(?m)^cinhost: \S*r\.0006\.cin: the worker converting it was killed \(signal 9, Killed\) again "
              r"when it ran alone: it needs more memory than the 64\.0 MiB of memory available allows "
              r"\(RC_NO_MEMORY, -1\)$", r"converted 7 of 8 frames; 1 failed: \S*r\.0006\.cin$"]),
        )
        for hook, budget, expected, lines in cases:
            with self.subTest(hook=sorted(hook)):
                open(once, "w").close()
                out = self.path("out-%s" % sorted(hook)[0])
                env = dict(os.environ, **hook)
                if budget:
                    env["CINHOST_TEST_AVAILABLE_MEMORY"] = str(budget)
                status, _, err = run("convert", "--raw", "-j", "4", self.path("r.%04d.cin"),
                                     os.path.join(out, "r.%04d.png"), env=env)
                self.assertEqual(status, expected, err)
                for line in lines:
                    self.assertRegex(err.strip(), line)
                kept = contents(self.path("one"))
                if "CINHOST_TEST_KILL_INPUT" in hook:
                    del kept["r.0006.png"]
                self.assertEqual(contents(out), kept)

    def test_check_keeps_to_the_same_budget(self):
        """A frame over the budget even alone is unreadable with
        RC_NO_MEMORY; a frame whose worker is killed once is checked, killed
        again it is unreadable naming the limit; the others are measured."""
        reel(self, "r.%04d.cin", 6, "512x389")
        make_chart(self.path("r.0003.wide"), size="1024x778", interleave=2)
        os.replace(self.path("r.0003.wide"), self.path("r.0003.cin"))
        once = self.path("kill.once")
        over = (r"needs 7\.6 MiB of memory to check, more than the 4\.0 MiB that is available here "
                r"\(within the process's memory limits\) \(RC_NO_MEMORY, -1\)")
        killed = (r"the worker checking it was killed \(signal 9, Killed\) again when it ran alone: it needs more "
                  r"memory than the 64\.0 MiB of memory available allows \(RC_NO_MEMORY, -1\)")
        cases = (
            # hook, memory available, frame: the detail of its unreadable problem
            ({}, 4 * MIB, {3: over}),
            ({"CINHOST_TEST_KILL_ONCE": once}, 64 * MIB, {}),
            ({"CINHOST_TEST_KILL_INPUT": "r.0005"}, 64 * MIB, {5: killed}),
        )
        for hook, available, unreadable in cases:
            with self.subTest(hook=sorted(hook), available=available):
                open(once, "w").close()
                env = dict(os.environ, CINHOST_TEST_AVAILABLE_MEMORY=str(available), **hook)
                status, out, err = run("check", "--raw", "--json", "-j", "8", self.path("r.%04d.cin"), env=env)
                frames = [json.loads(line) for line in out.splitlines() if line.startswith('{"frame"')]
                self.assertEqual(len(frames), 6, out + err)
                for frame in frames:
                    problems = [p for p in frame["problems"] if p["kind"] == "unreadable"]
                    if frame["frame"] in unreadable:
                        self.assertEqual(len(problems), 1, frame)
                        self.assertRegex(problems[0]["detail"], "^" + unreadable[frame["frame"]] + "$")
                        self.assertEqual(problems[0]["code"], -1)
                    else:
                        self.assertEqual(problems, [], frame)
                        self.assertIsNotNone(frame["mean"], frame)


# ---------------------------------------------------------------- real control groups

def own_groups():
    """The process's group in each hierarchy: {controller or "": path}."""
    groups = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            for controller in controllers.split(",") if controllers else [""]:
                groups[controller] = path
    return groups


def mount_of(controller):
    """Where the v1 hierarchy of the controller, or with "" the v2 tree, is
    mounted, and the group path that the mount starts at."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, _, after = line.partition(" - ")
            fields, (kind, _, options) = before.split(), after.split()[:3]
            if (kind == "cgroup2" and controller == "") or (
                    kind == "cgroup" and controller and controller in options.split(",")):
                return fields[4].replace("\\040", " "), fields[3]
    return None, None


class ControlGroup:
    """A group made under the process's own in one hierarchy, removed by
    close() once the processes put in it have ended."""

    def __init__(self, controller, settings):
        self.folder = None
        mount, top = mount_of(controller)
        if not mount:
            raise unittest.SkipTest("no %s hierarchy is mounted" % (controller or "cgroup v2"))
        own = own_groups().get(controller)
        if own is None:
            raise unittest.SkipTest("this process is in no %s group" % (controller or "cgroup v2"))
        inside = own[len(top):] if top != "/" and own.startswith(top) else own
        parent = os.path.join(mount, inside.lstrip("/"))
        if controller == "":
            with open(os.path.join(parent, "cgroup.controllers")) as f:
                if "memory" not in f.read().split():
                    raise unittest.SkipTest("the cgroup v2 tree here has no memory controller (it is on v1)")
        self.folder = os.path.join(parent, "cinhost-test-%d-%d" % (os.getpid(), random.randrange(1 << 30)))
        try:
            os.mkdir(self.folder)
            if controller == "":
                with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                    f.write("+memory")
            for name, value in settings.items():
                with open(os.path.join(self.folder, name), "w") as f:
                    f.write(value)
        except OSError as error:
            self.close()
            raise unittest.SkipTest("cannot make a %s group: %s" % (controller or "cgroup v2", error))

    def enter(self):
        """For preexec_fn: moves the child being started into the group."""
        with open(os.path.join(self.folder, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def read(self, name):
        with open(os.path.join(self.folder, name)) as f:
            return f.read()

    def close(self):
        if not self.folder:
            return
        # Only what the test started is in it; anything left is ended by pid.
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(os.path.join(self.folder, "cgroup.procs")) as f:
                left = [int(pid) for pid in f.read().split()]
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        os.rmdir(self.folder)
        self.folder = None


def run_in(group, *args, **kwargs):
    done = subprocess.run([e2e.CINHOST, *args], capture_output=True, text=True, timeout=300,
                          preexec_fn=group.enter, **kwargs)
    return done.returncode, done.stdout, done.stderr


class RealGroups(Folder):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("making control groups needs root")

    def group(self, controller, settings):
        group = ControlGroup(controller, settings)
        self.addCleanup(group.close)
        return group

    def test_a_4k_reel_converts_whole_with_a_large_j_in_a_128_mib_memory_limit(self):
        """Eight 4096 x 3112 frames to PNG, -j 8: every worker used to be
        killed at the limit. Now they take turns and all are converted, the
        same bytes as one at a time outside the group, and the kernel
        killed nothing."""
        with open(e2e.CINHOST, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build's memory (shadow memory, the allocator's quarantine) is far past "
                              "what cinhost counts for a frame")
        reel(self, "r.%04d.cin", 8, "4096x3112")
        status, _, err = run("convert", "--raw", "-j", "1", self.path("r.%04d.cin"), self.path("outside/r.%04d.png"))
        self.assertEqual(status, 0, err)
        expected = contents(self.path("outside"))
        limit = str(128 * MIB)
        for version, controller, settings, killed in (
                ("v1", "memory", {"memory.limit_in_bytes": limit}, ("memory.oom_control", r"(?m)^oom_kill (\d+)$")),
                ("v2", "", {"memory.max": limit}, ("memory.events", r"(?m)^oom_kill (\d+)$"))):
            with self.subTest(version=version):
                try:
                    group = self.group(controller, settings)
                except unittest.SkipTest as reason:
                    self.skipTest("cgroup %s: %s" % (version, reason))
                status, out, err = run_in(group, "--version")
                self.assertRegex(out, r"(?m)^limits: memory 128\.0 MiB \(memory\.(limit_in_bytes|max) of cgroup /")
                out = self.path("in-" + version)
                status, _, err = run_in(group, "convert", "--raw", "-j", "8", self.path("r.%04d.cin"),
                                        os.path.join(out, "r.%04d.png"))
                self.assertEqual(status, 0, err)
                self.assertNotIn("killed", err)
                self.assertEqual(contents(out), expected)
                self.assertEqual(re.search(killed[1], group.read(killed[0])).group(1), "0")

    def test_a_two_processor_quota_gives_two_workers_by_default(self):
        quota = self.group("cpu", {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": "150000"})
        status, out, err = run_in(quota, "--version")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"(?m); 2 processors \(cpu\.cfs_quota_us of cgroup /\S*cinhost-test-[\d-]+\)$")
        # Frames held after 8 rows until standard input ends: as many are
        # held at once as there are workers.
        for n in range(1, 7):
            make_chart(self.path("s.%d.cin" % n), size="64x32", orientation=n % 4)
        process = subprocess.Popen([e2e.CINHOST, "convert", "--raw", self.path("s.%d.cin"), self.path("o/s.%d.ppm")],
                                   stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=quota.enter,
                                   env=dict(os.environ, CINHOST_TEST_PAUSE_AFTER_ROWS="8",
                                            CINHOST_TEST_RESUME_ON_INPUT="1"))
        try:
            for _ in range(2):
                self.assertIn("test hook: paused after 8 rows", process.stderr.readline().decode())
            time.sleep(0.5)
            with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                workers = f.read().split()
            self.assertEqual(len(workers), 2, workers)
            process.stdin.close()
            err = process.stderr.read().decode()
            self.assertEqual(process.wait(timeout=60), 0, err)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
        self.assertEqual(len(os.listdir(self.path("o"))), 6)


if __name__ == "__main__":
    e2e.main()
