#!/usr/bin/env python3
"""The guide's Containerfile and Kubernetes recipe, on this machine (as
root, from scripts/stages/45-farm.sh):

- the image: a Debian 12 base made by debootstrap (--base, made by the
  stage), and the Containerfile's steps done on a copy of it: COPY of the
  project's Debian packages (--debs), RUN in a chroot, USER and ENTRYPOINT
  kept; then, where podman can run a container here, the image imported
  into podman and run there, else its tree run through chroot, saying why;
- the Indexed Job's container command line, once for each completion index,
  as the manifest's user and group, in the manifest's memory and cpu limits
  (real cgroups), on a reel mounted at its workingDir: every frame,
  byte-identical to a conversion on one machine, and `cinhost --version`
  there naming both limits.

Usage: e2e_image.py --cinhost PATH --make-chart PATH --readme PATH
                    --base FOLDER --debs FOLDER [unittest arguments]
"""
import argparse
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import unittest

import e2e
import e2e_limits
import e2e_sequence

BASE = DEBS = None
FIRST, LAST = 1001, 1100
# What podman makes outside the folders it is given: its control groups,
# in each cgroup v1 hierarchy, and its lock in shared memory.
PODMAN_OUTSIDE = ["/sys/fs/cgroup/*/libpod_parent", "/dev/shm/libpod_lock"]


def podman_outside():
    return set(found for pattern in PODMAN_OUTSIDE for found in glob.glob(pattern))


def steps(containerfile):
    """The instructions of a Containerfile, continued lines joined."""
    text = re.sub(r"\\\n", " ", containerfile)
    return [line.strip().split(None, 1) for line in text.splitlines() if line.strip() and not line.startswith("#")]


def quantity(text):
    """A Kubernetes quantity of memory (Mi, Gi) in bytes, or of cpu."""
    units = {"Mi": 1 << 20, "Gi": 1 << 30, "": 1}
    number, unit = re.fullmatch(r'"?(\d+)(Mi|Gi|)"?', text).groups()
    return int(number) * units[unit]


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cinhost-image-")
        cls.mounts = []
        cls.root = os.path.join(cls.work, "image")
        # As tar would: device nodes made, not read.
        subprocess.run(["cp", "-a", BASE, cls.root], check=True, timeout=300)
        # A base made where device nodes could not be made holds plain files
        # in their place, and a write to such a /dev/full fills the disk:
        # the nodes that programs write to are made again here.
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                                   ("urandom", 1, 9), ("tty", 5, 0)):
            node = os.path.join(cls.root, "dev", name)
            if os.path.lexists(node) and not stat.S_ISCHR(os.lstat(node).st_mode):
                os.remove(node)
            if not os.path.lexists(node):
                os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        cls.user = None
        for kind, argument in steps(e2e_sequence.recipe("containerfile")):
            if kind == "FROM":
                # The base is debootstrap's Debian 12 (bookworm), as the tag says.
                assert argument.startswith("debian:12"), argument
            elif kind == "COPY":
                *sources, target = argument.split()
                os.makedirs(cls.root + target, exist_ok=True)
                for source in sources:
                    found = [name for name in os.listdir(DEBS) if re.fullmatch(source.replace("*", ".*"), name)]
                    assert len(found) == 1, (source, found)
                    shutil.copy(os.path.join(DEBS, found[0]), cls.root + target)
            elif kind == "RUN":
                shutil.copy("/etc/resolv.conf", os.path.join(cls.root, "etc/resolv.conf"))
                cls.mount("proc", "proc", ["-t", "proc"])
                done = subprocess.run(["chroot", cls.root, "sh", "-c", argument], capture_output=True, text=True,
                                      timeout=900)
                cls.unmount()
                assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
            elif kind == "USER":
                cls.user = argument
            elif kind == "ENTRYPOINT":
                cls.entrypoint = json.loads(argument)
            else:
                raise AssertionError("a Containerfile step this test does not know: " + kind)
        cls.podman = cls.podman_runs()

    @classmethod
    def tearDownClass(cls):
        while cls.mounts:
            cls.unmount()
        if getattr(cls, "tag", None):
            subprocess.run(cls.podman_command + ["rm", "-af"], capture_output=True, timeout=120)
            subprocess.run(cls.podman_command + ["rmi", "-f", cls.tag], capture_output=True, timeout=120)
            for path in podman_outside() - cls.podman_before:
                if os.path.isdir(path):
                    for folder, _, _ in os.walk(path, topdown=False):
                        os.rmdir(folder)
                else:
                    os.remove(path)
        shutil.rmtree(cls.work)

    @classmethod
    def mount(cls, source, inside, options):
        target = os.path.join(cls.root, inside.lstrip("/"))
        os.makedirs(target, exist_ok=True)
        subprocess.run(["mount", *options, source, target], check=True, timeout=30)
        cls.mounts.append(target)

    @classmethod
    def unmount(cls):
        subprocess.run(["umount", "-R", cls.mounts.pop()], check=True, timeout=30)

    @classmethod
    def podman_runs(cls):
        """Whether podman runs the image here: it is imported and tried; the
        reason when it is not."""
        if not shutil.which("podman"):
            return "podman is not installed"
        # Its images and state in the test's folder; what it makes elsewhere
        # is removed at the end.
        cls.podman_command = ["podman"] + [argument for option in ("root", "runroot", "tmpdir")
                                           for argument in ("--" + option, os.path.join(cls.work, "podman", option))]
        cls.podman_before = podman_outside()
        cls.tag = "localhost/cinhost-image-test:%d" % os.getpid()
        with subprocess.Popen(["tar", "-C", cls.root, "-c", "."], stdout=subprocess.PIPE) as tar:
            imported = subprocess.run(cls.podman_command + ["import", "-", cls.tag], stdin=tar.stdout,
                                      capture_output=True, text=True, timeout=300)
        if imported.returncode != 0:
            return "podman cannot import the image: " + imported.stderr.strip()
        tried = subprocess.run(cls.podman_command + ["run", "--rm", cls.tag, "cinhost", "--version"],
                               capture_output=True, text=True, timeout=120)
        if tried.returncode != 0:
            return "podman cannot run a container here (%s)" % tried.stderr.strip()
        return ""

    def test_the_indexed_job_in_its_limits_from_the_image(self):
        manifest = e2e_sequence.recipe("kubernetes")
        command = json.loads(re.search(r"^\s*command: (\[.*\])$", manifest, re.M).group(1))
        working = re.search(r"^\s*workingDir: (\S+)$", manifest, re.M).group(1)
        limits = re.search(r"limits:\s+cpu: (\S+)\s+memory: (\S+)", manifest)
        cpus, memory = quantity(limits.group(1)), quantity(limits.group(2))
        uid = int(re.search(r"runAsUser: (\d+)", manifest).group(1))
        gid = int(re.search(r"runAsGroup: (\d+)", manifest).group(1))
        self.assertEqual(self.user, "%d:%d" % (uid, gid), "the Containerfile's USER is the manifest's")
        if self.podman:
            print("\nimage: %s; its tree is run through chroot" % self.podman, file=sys.stderr)

        # The show's reel, a shared volume that the pod's user writes to.
        reel = os.path.join(self.work, "reel3")
        os.makedirs(reel)
        e2e_limits.reel(types.SimpleNamespace(path=lambda name: os.path.join(reel, name)), "scan.%04d.cin",
                        LAST - FIRST + 1, "2048x1556")
        for n in range(LAST - FIRST + 1, 0, -1):
            os.rename(os.path.join(reel, "scan.%04d.cin" % n), os.path.join(reel, "scan.%04d.cin" % (FIRST + n - 1)))
        status, _, err = e2e.run("convert", "-j", "1", os.path.join(reel, "scan.%04d.cin"),
                                 os.path.join(self.work, "reference/scan.%04d.png"))
        self.assertEqual(status, 0, err)
        os.chown(reel, uid, gid)

        memory_group = e2e_limits.ControlGroup("memory", {"memory.limit_in_bytes": str(memory)})
        self.addCleanup(memory_group.close)
        cpu_group = e2e_limits.ControlGroup("cpu", {"cpu.cfs_period_us": "100000",
                                                     "cpu.cfs_quota_us": str(100000 * cpus)})
        self.addCleanup(cpu_group.close)

        def enter():
            memory_group.enter()
            cpu_group.enter()

        self.mount(reel, working, ["--bind"])
        self.addCleanup(self.unmount)
        self.mount("proc", "proc", ["-t", "proc"])
        self.addCleanup(self.unmount)
        # The control groups, as a container has its own mounted.
        self.mount("/sys", "sys", ["--rbind"])
        self.addCleanup(self.unmount)

        def in_pod(args, env=None):
            if not self.podman:
                # A container of the image, as the pod's.
                settings = ["--user", "%d:%d" % (uid, gid), "--memory", str(memory), "--cpus", str(cpus),
                            "--volume", "%s:%s" % (reel, working), "--workdir", working]
                settings += ["--env", "JOB_COMPLETION_INDEX=" + env["JOB_COMPLETION_INDEX"]] if env else []
                return subprocess.run(["podman", "run", "--rm", *settings, self.tag, *args], capture_output=True,
                                      text=True, timeout=300)
            line = " ".join("'%s'" % arg for arg in args)
            return subprocess.run(["chroot", "--userspec=%d:%d" % (uid, gid), self.root, "sh", "-c",
                                   "cd %s && exec %s" % (working, line)], capture_output=True, text=True,
                                  timeout=300, preexec_fn=enter, env=env)

        version = in_pod(["cinhost", "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        processors = min(cpus, len(os.sched_getaffinity(0)))
        self.assertRegex(version.stdout, r"(?m)^limits: memory %.1f MiB \(memory\.(limit_in_bytes|max) of cgroup /.*; "
                                         r"%d processors?" % (memory / (1 << 20), processors))
        for index in range(4):
            env = dict(os.environ, JOB_COMPLETION_INDEX=str(index))
            args = [re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], arg) for arg in command]
            done = in_pod(args, env)
            self.assertEqual((done.returncode, done.stderr), (0, ""), index)
        self.assertEqual(e2e_limits.contents(os.path.join(reel, "png")),
                         e2e_limits.contents(os.path.join(self.work, "reference")))
        self.assertEqual({os.stat(os.path.join(reel, "png", name)).st_uid for name in os.listdir(os.path.join(reel, "png"))},
                         {uid})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--debs", required=True)
    ours, rest = parser.parse_known_args()
    e2e_sequence.README, BASE, DEBS = ours.readme, ours.base, ours.debs
    sys.argv = [sys.argv[0]] + rest
    e2e.main()
