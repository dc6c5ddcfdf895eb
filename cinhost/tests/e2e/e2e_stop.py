#!/usr/bin/env python3
"""End-to-end tests of how a batch stops: a stop signal ends the run within
seconds even when a frame never finishes, and names the frames it gave up;
no temporary file stays, even where the workers write named ones (a FUSE
mount, as the NFS shares of farms, has no unnamed files), and a rerun removes
the stale ones of its own outputs that a killed run left; an interrupted
stream says which frames to send again, and keeps its frames in a private
folder. Arguments as for e2e.py.

Frames are caught in their middle by cinhost's test hook: with
CINHOST_TEST_PAUSE_AFTER_ROWS=N a conversion stops after row N and waits for
a signal, which a worker never takes (the stop signals are blocked there):
a frame that is stuck. Frames of fewer rows than N are not paused.
"""
import fcntl
import glob
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import e2e
from e2e import Folder, make_chart

PAUSE = {"CINHOST_TEST_PAUSE_AFTER_ROWS": "4"}
NAMED = {"CINHOST_TEST_NAMED_TEMPORARY": "1"}
# The grace that a first stop gives the frames in progress, set by the
# tests' hook: far longer than any wait here, where a second stop is not to
# wait for it; short, where it is not what is tested.
LONG_GRACE = {"CINHOST_TEST_STOP_GRACE_SECONDS": "600"}
SHORT_GRACE = {"CINHOST_TEST_STOP_GRACE_SECONDS": "1"}
TEMPORARY = re.compile(r"^\..+\.[0-9a-f]{16}\.tmp$")


def children_of(parent):
    """The processes whose parent is the process parent."""
    children = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat_line = f.read()
        except OSError:
            continue
        if int(stat_line[stat_line.rindex(")") + 2:].split()[1]) == parent:
            children.append(int(entry))
    return sorted(children)


def alive(pid):
    """Whether the process is there and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat_line = f.read()
    except OSError:
        return False
    return stat_line[stat_line.rindex(")") + 2] != "Z"


class Stopping(Folder):
    def setUp(self):
        super().setUp()
        if e2e.RUNNER:
            self.skipTest("POSIX signals and workers")

    def frames(self, frames, size="32x16", name="s.%d.cin"):
        for n in frames:
            make_chart(self.path(name % n), size=size)

    def start(self, *args, env=None, paused=2, hook="test hook: paused", **kwargs):
        """Starts cinhost and returns it once `paused` frames are stuck (the
        hook has said `hook` as often)."""
        # A session of its own, so that whatever is left of it (its workers
        # too) is ended after the test, whatever the test found.
        process = subprocess.Popen([e2e.CINHOST, *args], stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=e2e.default_stop_signals,
                                   env=dict(os.environ, **PAUSE, **(env or {})), **kwargs)
        self.addCleanup(e2e.end_process_group, process)
        lines = []
        while len([line for line in lines if hook in line]) < paused:
            line = process.stderr.readline().decode()
            if not line:
                process.kill()
                process.wait()
                self.fail("the frames did not pause: " + "".join(lines))
            lines.append(line)
        return process

    def stop(self, process, signals=1, grace=5, timeout=60):
        """Sends SIGINT, and a second one once cinhost says it is stopping
        (with grace seconds for the frames in progress); the exit status,
        what it wrote on standard output and the last line on standard
        error, which come within timeout seconds."""
        process.send_signal(signal.SIGINT)
        if signals > 1:
            line = process.stderr.readline().decode()
            self.assertRegex(line, r"^cinhost: SIGINT: no more frames are started; \d+ frames? in progress "
                                   r"ha(s|ve) %d s to finish \(a second signal stops them now\)$" % grace)
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err.decode().strip().splitlines()[-1]

    def temporaries(self, folder):
        return [name for name in os.listdir(folder) if TEMPORARY.match(name)]


class StuckFrames(Stopping):
    def test_a_stop_ends_the_run_and_names_the_frames_given_up(self):
        """Both workers are stuck on their frames: a first signal gives them a
        few seconds, a second none; either way the run ends with 130 and
        leaves neither output nor temporary file of those frames."""
        self.frames(range(1, 7))
        # The second signal does not wait for the grace: 600 s of it, and
        # the run is over within 30.
        for signals, env, kind in ((1, None, "unnamed"), (2, LONG_GRACE, "unnamed"),
                                   (2, dict(NAMED, **LONG_GRACE), "named")):
            with self.subTest(signals=signals, temporary=kind):
                out = self.path("o%d%s" % (signals, kind))
                process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm", env=env)
                if kind == "named":
                    self.assertEqual(len(self.temporaries(out)), 2, os.listdir(out))
                status, _, last = (self.stop(process, signals, grace=600, timeout=30) if signals > 1
                                   else self.stop(process))
                self.assertEqual(status, 130, last)
                self.assertRegex(last, r"^cinhost: interrupted: converted 0 of 6 frames; 6 not done, 2 of them "
                                       r"stopped unfinished: \S*s\.1\.cin, \S*s\.2\.cin \(a rerun with "
                                       r"--skip-existing converts the rest\)$")
                self.assertEqual(os.listdir(out), [])


    def test_a_worker_that_cannot_give_its_frame_up_is_ended(self):
        """One of the two stuck workers is stopped (SIGSTOP) and cannot act
        on the signal to give its frame up: after one SIGINT, the grace
        (shortened here) and the wait after giving up, it is ended outright;
        the run ends with 130 within 30 s and no worker is left."""
        self.frames(range(1, 7))
        process = self.start("convert", "-j", "2", self.path("s.%d.cin"), self.path("o/s.%d.ppm"), env=SHORT_GRACE)
        workers = children_of(process.pid)
        self.assertEqual(len(workers), 2, workers)
        os.kill(workers[0], signal.SIGSTOP)
        status, _, last = self.stop(process, timeout=30)
        self.assertEqual(status, 130, last)
        self.assertRegex(last, r"^cinhost: interrupted: converted 0 of 6 frames; 6 not done, 2 of them stopped "
                               r"unfinished: ")
        deadline = time.monotonic() + 30
        while any(map(alive, workers)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([pid for pid in workers if alive(pid)], [])
        self.assertEqual(os.listdir(self.path("o")), [])

    def test_workers_stopped_part_way_through_their_answers_leave_the_stops_heard(self):
        """Each worker sends the start of its answer (16 bytes that promise
        more) and is stopped there, as a debugger or a frozen control group
        would stop it. The host still hears the stops: the first gives the
        frames of a conversion their seconds, a second gives them up at
        once (check gives its frames up at the first); the stopped workers
        are then ended outright, and the run ends with 130."""
        # Three rows: fewer than the pause hook's, so that the frames finish.
        self.frames(range(1, 5), size="32x3")
        stall = {"CINHOST_TEST_STALL_ANSWER": "1"}
        for command, signals in (("convert", 1), ("convert", 2), ("check", 1)):
            with self.subTest(command=command, signals=signals):
                out = self.path("o%s%d" % (command, signals))
                args = ["convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm"] if command == "convert" \
                    else ["check", "-j", "2", self.path("s.%d.cin")]
                process = self.start(*args, env=stall, hook="worker stopped part-way through its answer",
                                     stdout=subprocess.DEVNULL)
                status, _, last = self.stop(process, signals)
                self.assertEqual(status, 130, last)
                if command == "convert":
                    self.assertRegex(last, r"^cinhost: interrupted: converted 0 of 4 frames; 4 not done, 2 of them "
                                           r"stopped unfinished: \S*s\.1\.cin, \S*s\.2\.cin")
                    self.assertEqual(self.temporaries(out), [])
                else:
                    self.assertRegex(last, r"^cinhost: interrupted: checked 0 of 4 frames$")

    def test_a_frame_without_an_end_is_named_on_the_progress_line(self):
        """Both frames are stuck: once they have gone on for the time the
        tests set (CINHOST_TEST_STALLED_SECONDS), the progress line names
        the one that has gone on longest and counts the others."""
        self.frames(range(1, 5))
        process = self.start("convert", "-j", "2", "--progress", self.path("s.%d.cin"), self.path("o") + "/s.%d.ppm",
                             env={"CINHOST_TEST_STALLED_SECONDS": "1"})
        stalled = re.compile(r'^cinhost: 0 of 4 frames, 0 failed; no end yet to \S*s\.[12]\.cin after '
                             r'0:00:0\d \(and 1 more\)$')
        # A plain progress line every half second: ten seconds' worth at most.
        lines = []
        while not any(stalled.match(line) for line in lines) and len(lines) < 20:
            line = process.stderr.readline().decode()
            self.assertTrue(line, "".join(lines))
            lines.append(line)
        self.assertTrue(any(stalled.match(line) for line in lines), "".join(lines))
        status, _, _ = self.stop(process)
        self.assertEqual(status, 130)

    def test_temporaries_of_workers_stopped_outright_are_removed_at_the_give_up(self):
        """The workers write named temporary files (as on a share without
        unnamed ones) and are then stopped (SIGSTOP, as a debugger or a frozen
        control group stops them): the give-up signal never reaches their
        handlers, and they are killed outright. The host, once they have
        ended, removes their temporary files."""
        self.frames(range(1, 5))
        out = self.path("o")
        process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm", env=NAMED)
        self.assertEqual(len(self.temporaries(out)), 2, os.listdir(out))
        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
            workers = [int(pid) for pid in f.read().split()]
        self.assertEqual(len(workers), 2)
        for pid in workers:
            os.kill(pid, signal.SIGSTOP)
        status, _, last = self.stop(process, 2)
        self.assertEqual(status, 130, last)
        self.assertRegex(last, r"2 of them stopped unfinished: \S*s\.1\.cin, \S*s\.2\.cin")
        self.assertEqual(os.listdir(out), [])

    def test_workers_whose_parent_is_killed_give_their_frames_up(self):
        """SIGKILL reaches cinhost alone (an OOM kill, a kill -9 of its
        process id): its stuck workers give their frames up as well, and
        remove their temporary files. Standard error closes once the last of
        them has ended."""
        self.frames(range(1, 7))
        out = self.path("o")
        process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm", env=NAMED)
        self.assertEqual(len(self.temporaries(out)), 2, os.listdir(out))
        process.kill()
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assertEqual(os.listdir(out), [])


class FuseMount(Stopping):
    """A folder mounted with bindfs, whose FUSE file system (as an NFS share)
    refuses unnamed temporary files: the workers write named ones."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("bindfs") or not os.path.exists("/dev/fuse"):
            e2e.lacking(self, "mounting with bindfs needs root, bindfs and /dev/fuse")
        os.mkdir(self.path("real"))
        os.mkdir(self.path("mnt"))
        self.bindfs = subprocess.Popen(["bindfs", "-f", self.path("real"), self.path("mnt")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Mounted once the mount point is another file system.
        while os.stat(self.path("mnt")).st_dev == os.stat(self.dir).st_dev:
            try:
                self.bindfs.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                continue
            error = self.bindfs.stderr.read().decode().strip()
            self.bindfs.stderr.close()
            self.bindfs = None
            e2e.lacking(self, "bindfs cannot mount here: " + error)
        try:
            os.close(os.open(self.path("mnt"), os.O_TMPFILE | os.O_WRONLY, 0o600))
            e2e.lacking(self, "this bindfs makes unnamed files")
        except OSError:
            pass

    def tearDown(self):
        if getattr(self, "bindfs", None):
            subprocess.run(["umount", self.path("mnt")], capture_output=True)
            try:
                self.bindfs.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.bindfs.kill()
                self.bindfs.wait()
            self.bindfs.stderr.close()
            self.bindfs = None
        super().tearDown()

    def test_no_temporary_file_stays_after_a_stop_and_a_rerun_removes_a_killed_runs(self):
        self.frames(range(1, 7))
        out = os.path.join(self.path("mnt"), "o")
        for signals in (1, 2):
            with self.subTest(signals=signals):
                process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm")
                # The real path: named temporary files, no hook asking for them.
                self.assertEqual(len(self.temporaries(out)), 2, os.listdir(out))
                status, _, last = self.stop(process, signals)
                self.assertEqual(status, 130, last)
                self.assertEqual(os.listdir(out), [])
        # SIGKILL leaves the temporary files; the rerun finds them stale.
        process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm")
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate(timeout=60)
        self.assertEqual(len(self.temporaries(out)), 2, os.listdir(out))
        done = subprocess.run([e2e.CINHOST, "convert", "--skip-existing", self.path("s.%d.cin"), out + "/s.%d.ppm"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["s.%d.ppm" % n for n in range(1, 7)])


class StaleTemporaries(Stopping):
    def test_a_rerun_removes_only_stale_temporaries_of_its_own_outputs(self):
        """Plainly its own: the user's regular files under the hidden name of
        one of the run's outputs, that no live process holds."""
        self.frames(range(1, 5))
        out = self.path("o")
        process = self.start("convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm", env=NAMED)
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate(timeout=60)
        stale = self.temporaries(out)
        self.assertEqual(len(stale), 2, os.listdir(out))
        kept = {
            ".other.ppm.0123456789abcdef.tmp": "not an output of this run",
            ".s.3.ppm.0123456789ABCDEF.tmp": "not cinhost's naming",
            ".s.3.ppm.0123456789abcdef.tmp.x": "not cinhost's naming",
            ".s.4.ppm.00000000000000ff.tmp": "held by a live process",
        }
        for name in kept:
            with open(os.path.join(out, name), "wb") as f:
                f.write(b"kept")
        os.mkdir(os.path.join(out, ".s.3.ppm.1111111111111111.tmp"))
        os.symlink("s.1.cin", os.path.join(out, ".s.3.ppm.2222222222222222.tmp"))
        names = list(kept) + [".s.3.ppm.1111111111111111.tmp", ".s.3.ppm.2222222222222222.tmp"]
        if os.geteuid() == 0:
            others = ".s.4.ppm.3333333333333333.tmp"
            with open(os.path.join(out, others), "wb") as f:
                f.write(b"kept")
            os.chown(os.path.join(out, others), 65534, 65534)
            names.append(others)
        holder = open(os.path.join(out, ".s.4.ppm.00000000000000ff.tmp"), "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        try:
            done = subprocess.run([e2e.CINHOST, "convert", "-j", "2", self.path("s.%d.cin"), out + "/s.%d.ppm"],
                                  capture_output=True, text=True, timeout=60)
        finally:
            holder.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(names + ["s.%d.ppm" % n for n in range(1, 5)]))


class StreamStop(Stopping):
    def test_an_interrupted_stream_names_the_frames_to_send_again(self):
        """Frames 1 to 3 are too short to pause and go out; frame 4 is stuck.
        The stream refuses --skip-existing, so the advice is a frame list;
        the frames wait in a folder that only the user may enter."""
        self.frames(range(1, 4), size="32x2", name="s.%04d.cin")
        self.frames(range(4, 9), size="32x16", name="s.%04d.cin")
        os.mkdir(self.path("tmp"))
        process = self.start("convert", "-j", "1", self.path("s.%04d.cin"), "-", "--to", "ppm", paused=1,
                             stdout=subprocess.PIPE, env={"TMPDIR": self.path("tmp")})
        scratch = glob.glob(self.path("tmp/cinhost-*"))
        self.assertEqual(len(scratch), 1)
        self.assertEqual(stat.S_IMODE(os.stat(scratch[0]).st_mode), 0o700)
        status, out, last = self.stop(process, 2)
        self.assertEqual(status, 130, last)
        self.assertEqual(out.count(b"P6\n32 2\n255\n"), 3)
        self.assertRegex(last, r"^cinhost: interrupted: converted 3 of 8 frames; 5 not done, 1 of them stopped "
                               r"unfinished: \S*s\.0004\.cin \(a rerun with --frames 4-8 sends the rest\)$")
        self.assertEqual(os.listdir(self.path("tmp")), [])


if __name__ == "__main__":
    e2e.main()
