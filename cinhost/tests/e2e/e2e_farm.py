#!/usr/bin/env python3
"""The guide's Slurm recipe (doc/guide.md), as it stands, on a real Slurm cluster of three
nodes on this machine (n1, n2, n3, started by scripts/stages/45-farm.sh,
which sets SLURM_CONF and names the cluster's folder), over a reel of 100
frames:

- the whole reel: every frame there, byte-identical to a conversion on one
  machine, and nothing else in the output folder;
- a node lost in the middle of a task: its step daemon, the task's
  processes and its slurmd killed as a crash would; Slurm marks the node
  down and requeues the task, which finishes the chunk elsewhere: no frame
  missing or converted twice, and the frames the lost node finished left as
  they were;
- a task stopped (scancel --batch --signal=TERM): it exits 143, as Slurm
  records, and the array submitted again converts only what is left;
- a reel of 4096 x 3112 frames with grain, two shots, in the cluster's
  memory limits (each job in a cgroup that the stage's Slurm limits): the
  recipe as written, and with the whole task held to --mem=200M, where
  eight frames at once do not fit: every frame, byte-identical to a
  conversion on one machine; and cinhost in such a job finds the limit on
  the job's group above its own.

Frames that a test must catch in the middle of a task are links to files
whose names hold "hold": on the nodes a test names, cinhost runs with the
stand-in module (CrashingModule.cpp), which holds such a frame until the
file CINHOST_TEST_HOLD_UNTIL names exists (the scheduler passes the job no
descriptor to wait on). That is the handshake: a task stands still with a known
set of frames done, whatever the load on the machine.

Usage: e2e_farm.py --cinhost PATH --make-chart PATH --crashing-module PATH
                   --readme PATH --cluster FOLDER [unittest arguments]
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest

import e2e
import e2e_limits
import e2e_sequence
from e2e import make_chart

FIRST, LAST, CHUNKS = 1001, 1100, 4  # the recipe's reel, in the chunks of its array
CHUNK = (LAST - FIRST + 1) // CHUNKS
HOLDING = range(10, CHUNK)  # the places in each chunk of the frames that can be held
CLUSTER = None
CRASHING_MODULE = None


def slurm(*args):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


def tasks(array):
    """The tasks of an array job that Slurm has started, by index: the
    fields that scontrol shows of each."""
    found = {}
    for line in slurm("scontrol", "-o", "show", "job", array).splitlines():
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        if fields.get("ArrayTaskId", "").isdigit():
            found[int(fields["ArrayTaskId"])] = fields
    return found


def wait_until(what, check, seconds):
    """Polls check until it gives something true, for at most seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (seconds, what))
        time.sleep(0.1)


def chunk_frames(index):
    return range(FIRST + index * CHUNK, FIRST + (index + 1) * CHUNK)


def processes():
    """Each live process's parent, name and command line, by pid."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")
        except OSError:
            continue
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            found[int(pid)] = (int(fields[1]), name, [word.decode(errors="replace") for word in command])
    return found


def clock(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%H:%M:%S.%f")[:-5]


class Farm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.script = e2e_sequence.recipe("slurm")
        # The reel and chunks the test expects are the recipe's.
        assert "#SBATCH --array=0-%d\n" % (CHUNKS - 1) in cls.script, cls.script
        assert "--frames %d-%d" % (FIRST, LAST) in cls.script, cls.script
        assert '--chunk "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT"' in cls.script, cls.script
        # Each task's log, in the reel's own folder, which is made before
        # the array is submitted.
        cls.logs = [re.search(r"^#SBATCH --%s=(\S+)$" % kind, cls.script, re.M).group(1) for kind in ("output", "error")]
        # The frames, each unlike its neighbours, and their conversion on one machine.
        cls.frames = os.path.join(CLUSTER, "frames")
        os.makedirs(cls.frames)
        for n in range(FIRST, LAST + 1):
            name = "scan.%04d.cin" % n
            if (n - FIRST) % CHUNK in HOLDING:
                make_chart(os.path.join(cls.frames, "hold." + name), size="48x24", orientation=n % 4,
                           interleave=n % 3)
                os.symlink("hold." + name, os.path.join(cls.frames, name))
            else:
                make_chart(os.path.join(cls.frames, name), size="48x24", orientation=n % 4, interleave=n % 3)
        status, _, err = e2e.run("convert", "-j", "1", os.path.join(cls.frames, "scan.%04d.cin"),
                                 os.path.join(CLUSTER, "reference/scan.%04d.png"))
        assert status == 0, err
        cls.reference = {name: e2e_sequence.read(os.path.join(CLUSTER, "reference", name))
                         for name in os.listdir(os.path.join(CLUSTER, "reference"))}
        # cinhost on the jobs' PATH: on the nodes that CINHOST_TEST_HOLD_NODE
        # names ("all": every node), through the module that holds frames.
        cls.bin = os.path.join(CLUSTER, "bin")
        os.makedirs(cls.bin)
        real_module = os.path.join(os.path.dirname(e2e.CINHOST), "libcinfilter.so")
        with open(os.path.join(cls.bin, "cinhost"), "w") as f:
            f.write('#!/bin/sh\n'
                    'case "${CINHOST_TEST_HOLD_NODE:-}" in\n'
                    '"") ;;\n'
                    'all|"${SLURMD_NODENAME:-}")\n'
                    '    export CINHOST_REAL_MODULE="%s"\n'
                    '    exec "%s" --module "%s" "$@" ;;\n'
                    'esac\n'
                    'exec "%s" "$@"\n' % (real_module, e2e.CINHOST, CRASHING_MODULE, e2e.CINHOST))
        os.chmod(os.path.join(cls.bin, "cinhost"), 0o755)

    def reel(self, name, holding=range(CHUNKS)):
        """A folder of its own with the reel and the recipe; only the chunks
        listed in holding have frames that can be held."""
        folder = os.path.join(CLUSTER, name)
        os.makedirs(folder)
        for entry in os.listdir(self.frames):
            source = os.path.join(self.frames, entry)
            if not os.path.islink(source):
                os.link(source, os.path.join(folder, entry))
            elif (int(entry.split(".")[1]) - FIRST) // CHUNK in holding:
                os.symlink(os.readlink(source), os.path.join(folder, entry))
            else:
                os.link(os.path.realpath(source), os.path.join(folder, entry))
        with open(os.path.join(folder, "convert-reel.sh"), "w") as f:
            f.write(self.script)
        for log in self.logs:
            os.makedirs(os.path.join(folder, os.path.dirname(log)), exist_ok=True)
        return folder

    def submit(self, folder, **env):
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], **env)
        done = subprocess.run(["sbatch", "--parsable", "convert-reel.sh"], cwd=folder, env=environment,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        array = done.stdout.strip().split(";")[0]
        # A test that fails leaves no task behind for the next.
        self.addCleanup(subprocess.run, ["scancel", array], capture_output=True, timeout=30)
        return array

    def outputs(self, folder):
        """Each output's inode and modification time, by name."""
        png = os.path.join(folder, "png")
        if not os.path.isdir(png):
            return {}
        return {name: (os.stat(os.path.join(png, name)).st_ino, os.stat(os.path.join(png, name)).st_mtime_ns)
                for name in os.listdir(png)}

    def log(self, folder, array, index):
        """The task's standard output and error, from the recipe's files."""
        text = ""
        for log in self.logs:
            try:
                with open(os.path.join(folder, log.replace("%A", array).replace("%a", str(index)))) as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def wait_for_array(self, array, seconds=90):
        """Waits until every task has ended; their fields by index."""
        def ended():
            found = tasks(array)
            return found if len(found) == CHUNKS and all(
                t["JobState"] not in ("PENDING", "RUNNING", "REQUEUED", "COMPLETING") for t in found.values()) else None
        return wait_until("the tasks of job %s to end" % array, ended, seconds)

    def held_task(self, folder, array, node=None):
        """A task that runs (on node, if given) and stands still: the first
        frames of its chunk done, the next ones held, one per worker.
        Its index and fields."""
        def standing():
            for index, task in tasks(array).items():
                if task["JobState"] != "RUNNING" or (node and task["NodeList"] != node):
                    continue
                done = sorted(n for n in chunk_frames(index) if os.path.exists(
                    os.path.join(folder, "png/scan.%04d.png" % n)))
                workers = int(task["NumCPUs"])
                if done == list(chunk_frames(index))[:HOLDING[0]] and \
                        self.log(folder, array, index).count("crashing module: holding") == workers:
                    return index, task
            return None
        return wait_until("a task of job %s standing still%s" % (array, " on " + node if node else ""), standing, 60)

    def check_reel(self, folder):
        png = os.path.join(folder, "png")
        self.assertEqual(sorted(os.listdir(png)), sorted(self.reference))
        for name, data in self.reference.items():
            self.assertEqual(e2e_sequence.read(os.path.join(png, name)), data, name)

    def test_1_the_recipe_as_written(self):
        folder = self.reel("whole")
        array = self.submit(folder)
        for index, task in self.wait_for_array(array).items():
            self.assertEqual((task["JobState"], task["ExitCode"]), ("COMPLETED", "0:0"), index)
        self.check_reel(folder)

    def test_1_a_4k_reel_inside_the_jobs_memory_limits(self):
        folder = os.path.join(CLUSTER, "4k")
        os.makedirs(folder)
        e2e_limits.reel(types.SimpleNamespace(path=lambda name: os.path.join(folder, name)), "scan.%04d.cin",
                        LAST - FIRST + 1, "4096x3112")
        for n in range(LAST - FIRST + 1, 0, -1):
            os.rename(os.path.join(folder, "scan.%04d.cin" % n), os.path.join(folder, "scan.%04d.cin" % (FIRST + n - 1)))
        status, _, err = e2e.run("convert", "-j", "8", os.path.join(folder, "scan.%04d.cin"),
                                 os.path.join(CLUSTER, "4k-reference/scan.%04d.png"))
        self.assertEqual(status, 0, err)
        reference = e2e_limits.contents(os.path.join(CLUSTER, "4k-reference"))
        self.assertEqual(len(reference), LAST - FIRST + 1)
        # cinhost in a job finds the limit that Slurm sets on a group above
        # the task's own, which sets none.
        with self.subTest("the limit found"):
            done = subprocess.run(["sbatch", "--parsable", "--wait", "--mem=200M", "--output=version.out",
                                   "--wrap", "exec %s --version" % e2e.CINHOST],
                                  cwd=folder, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(folder, "version.out")) as f:
                version = f.read()
            self.assertRegex(version, r"(?m)^limits: memory 200\.0 MiB \(memory\.(limit_in_bytes|max) of cgroup "
                                      r"/\S*slurm\S*/job_%s(/step_batch)?\)" % done.stdout.strip().split(";")[0])
        for name, change in (("as written", None), ("--mem=200M", ("--mem-per-cpu=", "--mem=200M"))):
            with self.subTest(name):
                script = self.script
                if change:
                    script = re.sub(r"(?m)^#SBATCH %s\S*$" % change[0], "#SBATCH " + change[1], script)
                    self.assertIn("#SBATCH " + change[1] + "\n", script)
                with open(os.path.join(folder, "convert-reel.sh"), "w") as f:
                    f.write(script)
                for log in self.logs:
                    os.makedirs(os.path.join(folder, os.path.dirname(log)), exist_ok=True)
                shutil.rmtree(os.path.join(folder, "png"), ignore_errors=True)
                submitted = time.time()
                array = self.submit(folder)
                ended = self.wait_for_array(array, seconds=600)
                print("\n4K reel, %s: %d frames in %.1f s from submission" %
                      (name, LAST - FIRST + 1, time.time() - submitted), file=sys.stderr)
                for index, task in ended.items():
                    self.assertEqual((task["JobState"], task["ExitCode"]), ("COMPLETED", "0:0"),
                                     "%d: %s" % (index, self.log(folder, array, index)))
                    self.assertRegex(self.log(folder, array, index), r"(?m)^cinhost: converted 25 of 25 frames$")
                    self.assertNotIn("killed", self.log(folder, array, index))
                self.assertEqual(e2e_limits.contents(os.path.join(folder, "png")), reference)
        shutil.rmtree(os.path.join(CLUSTER, "4k-reference"))
        shutil.rmtree(os.path.join(folder, "png"))

    def test_2_a_node_lost_in_the_middle_of_a_task(self):
        folder = self.reel("lost")
        # Held for good: n2 is lost before the frames are let go.
        array = self.submit(folder, CINHOST_TEST_HOLD_NODE="n2", CINHOST_TEST_HOLD_UNTIL=os.path.join(folder, "never"))
        index, task = self.held_task(folder, array, "n2")
        job = task["JobId"]
        standing = time.time()
        before = self.outputs(folder)
        # As a crash would: the step daemon first, so that nothing reports
        # the task's end, then every process of the task, then the node's slurmd.
        table = processes()
        chunk = "%d/%d" % (index, CHUNKS)
        step = [parent for pid, (parent, _, command) in table.items()
                if os.path.basename(command[0]) == "cinhost" and chunk in command and
                table.get(parent, (0, ""))[1] == "slurmstepd"]
        self.assertEqual(len(step), 1, "the step daemon above the task's cinhost")
        below, found = [], set(step)
        while found:
            found = {pid for pid, (parent, _, _) in table.items() if parent in found}
            below += sorted(found)
        with open(os.path.join(CLUSTER, "pids/slurmd.n2")) as f:
            slurmd = int(f.read())
        killed = time.time()
        for pid in step + below + [slurmd]:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(len(below), 1 + int(task["NumCPUs"]), "cinhost and its workers")

        def node_down():
            state = re.search(r"State=(\S+)", slurm("scontrol", "-o", "show", "node", "n2")).group(1)
            return "DOWN" in state
        wait_until("n2 to be marked down", node_down, 60)
        down = time.time()
        requeued_task = wait_until("the task to be requeued",
                                   lambda: (tasks(array)[index] if int(tasks(array)[index]["Restarts"]) > 0 else None),
                                   60)
        requeued = time.time()
        self.assertIn(requeued_task["JobState"], ("PENDING", "REQUEUED", "RUNNING", "COMPLETED"))
        # Slurm holds a requeued task back for a while: it may start now.
        released = None
        if requeued_task["JobState"] == "PENDING":
            slurm("scontrol", "update", "JobId=%s_%d" % (array, index), "StartTime=now")
            released = time.time()
        ended = self.wait_for_array(array)
        finished = time.time()
        for i, t in ended.items():
            self.assertEqual((t["JobState"], t["ExitCode"]), ("COMPLETED", "0:0"), i)
        self.assertIn(ended[index]["NodeList"], ("n1", "n3"))
        self.check_reel(folder)
        # What was there when n2 was lost stays as it was: not one frame twice.
        now = self.outputs(folder)
        self.assertEqual({name: now[name] for name in before}, before)
        self.assertEqual(sorted(n for n in chunk_frames(index) if "scan.%04d.png" % n not in before),
                         list(chunk_frames(index))[HOLDING[0]:])
        print("\nnode-loss timeline (task %s_%d, job %s):" % (array, index, job), file=sys.stderr)
        started = datetime.datetime.fromisoformat(task["StartTime"]).timestamp()
        restarted = datetime.datetime.fromisoformat(ended[index]["StartTime"]).timestamp()
        for when, what in [
            (started, "task started on n2 (Slurm's StartTime)"),
            (standing, "%d frames done, the next %s held" % (HOLDING[0], task["NumCPUs"])),
            (killed, "n2 killed: slurmstepd, %d task processes, slurmd" % len(below)),
            (down, "n2 marked down"),
            (requeued, "task requeued (%s, Restarts=%s)" % (requeued_task["JobState"], requeued_task["Restarts"])),
            (released, "its start released (scontrol update StartTime=now)"),
            (restarted, "task started again on %s (Slurm's StartTime)" % ended[index]["NodeList"]),
            (finished, "every task ended, the reel whole"),
        ]:
            if when is not None:
                print("  %s  %+6.1f s  %s" % (clock(when), when - killed, what), file=sys.stderr)

    def test_3_a_task_stopped_and_the_array_submitted_again(self):
        folder = self.reel("stopped", holding=[CHUNKS - 1])
        go = os.path.join(folder, "go")
        self.addCleanup(lambda: open(go, "w").close())
        array = self.submit(folder, CINHOST_TEST_HOLD_NODE="all", CINHOST_TEST_HOLD_UNTIL=go)
        index, task = self.held_task(folder, array)
        self.assertEqual(index, CHUNKS - 1)
        # The last task, when no other waits: scancel signals a task while
        # others of its array wait too, but then fails ("Job can not be
        # altered now") and sends the signal again 5 s later, which cinhost
        # takes as a second signal.
        slurm("scancel", "--batch", "--signal=TERM", "%s_%d" % (array, index))
        # The handshake: cinhost has the signal, and starts no more frames.
        wait_until("the task to take the signal",
                   lambda: "cinhost: SIGTERM: no more frames are started" in self.log(folder, array, index), 30)
        with open(go, "w"):
            pass
        ended = self.wait_for_array(array)
        for i, t in ended.items():
            expected = ("FAILED", "143:0") if i == index else ("COMPLETED", "0:0")
            self.assertEqual((t["JobState"], t["ExitCode"]), expected, i)
        with open(os.path.join(CLUSTER, "log/jobcomp.txt")) as f:
            record = [line for line in f if line.startswith("JobId=%s " % task["JobId"])]
        self.assertEqual(len(record), 1)
        self.assertIn(" JobState=FAILED ", record[0])
        self.assertRegex(record[0], r" ExitCode=143:0 ")
        # The frames in progress were finished; those not started are left.
        before = self.outputs(folder)
        left = [n for n in chunk_frames(index) if "scan.%04d.png" % n not in before]
        self.assertEqual(left, list(chunk_frames(index))[HOLDING[0] + int(task["NumCPUs"]):])
        self.assertEqual(len(before), LAST - FIRST + 1 - len(left))
        # Submitted again: only what is left is converted.
        again = self.submit(folder)
        for i, t in self.wait_for_array(again).items():
            self.assertEqual((t["JobState"], t["ExitCode"]), ("COMPLETED", "0:0"), i)
        self.check_reel(folder)
        now = self.outputs(folder)
        self.assertEqual({name: now[name] for name in before}, before)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--crashing-module", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--cluster", required=True)
    ours, rest = parser.parse_known_args()
    CRASHING_MODULE = os.path.abspath(ours.crashing_module)
    e2e_sequence.README = ours.readme
    CLUSTER = ours.cluster
    sys.argv = [sys.argv[0]] + rest
    e2e.main()
