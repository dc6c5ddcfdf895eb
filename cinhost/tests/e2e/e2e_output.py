#!/usr/bin/env python3
"""End-to-end tests of how cinhost writes its output: interrupted by each
signal, killed, on a full disk, over targets of every kind, and never over
its own input; and of the headers that declare more than it converts.
Arguments as for e2e.py.

A conversion is caught in its middle by cinhost's test hook:
CINHOST_TEST_PAUSE_AFTER_ROWS=N makes it stop after N rows with part of its
output written, say so on standard error and wait; CINHOST_TEST_NAMED_TEMPORARY=1
makes it use a named temporary file where it would use an unnamed one, so
that both ways are tried on every Linux machine.
"""
import errno
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import zlib

import e2e
from e2e import Folder, make_chart, pattern, png_chunk, run, write_ppm

NAMED = {"CINHOST_TEST_NAMED_TEMPORARY": "1"}
PRECIOUS = b"precious"
# The PNG reader's fuzz seeds, some of them files that once did harm.
PNG_SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "seeds", "png")

# (input, output) of each writer: the module's save, the PPM row writer and
# the PNG writer.
DIRECTIONS = [("big.ppm", "old.cin"), ("big.cin", "old.ppm"), ("big.cin", "old.png")]


def stop(process):
    """Kills a process that a failed test left running, and reaps it."""
    if process.poll() is None:
        process.kill()
        process.wait()
    process.stderr.close()


def png_seed(name):
    with open(os.path.join(PNG_SEEDS, name), "rb") as f:
        return f.read()


class OutputFolder(Folder):
    # File modes, links and signals are POSIX's; the Windows build under
    # Wine keeps only the named temporary file and its console clean-up.
    posix_only = False

    def setUp(self):
        super().setUp()
        if self.posix_only and e2e.WINDOWS:
            self.skipTest("POSIX file rules")

    def inputs(self):
        """big.ppm (noise, so that no output compresses much) and big.cin from it."""
        write_ppm(self.path("big.ppm"), 256, 128, pattern(256, 128))
        status, _, err = run("convert", self.path("big.ppm"), self.path("big.cin"))
        self.assertEqual(status, 0, err)

    def precious(self, path):
        with open(path, "wb") as f:
            f.write(PRECIOUS)

    def assertPrecious(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), PRECIOUS)

    def paused(self, source, target, env=None, signals=e2e.default_stop_signals):
        """Starts a conversion and returns it once the hook has paused it;
        signals sets the stop signals' actions that it starts with."""
        process = e2e.paused_cinhost(self, ["convert", self.path(source), self.path(target)], env, preexec_fn=signals)
        self.addCleanup(stop, process)
        return process


class Interrupt(OutputFolder):
    def test_each_signal_leaves_the_target_and_no_other_file(self):
        """Under Wine, SIGINT arrives as the console's Ctrl-C event (Wine
        passes no other signal on), and the Windows build has only named
        temporary files."""
        self.inputs()
        kinds = [(NAMED, "named")] if e2e.WINDOWS else [(None, "unnamed"), (NAMED, "named")]
        signals = [(signal.SIGINT, 130)]
        if not e2e.WINDOWS:
            signals += [(signal.SIGTERM, 143), (signal.SIGHUP, 129)]
        for source, target in DIRECTIONS:
            if e2e.NO_PNG and target.endswith(".png"):
                continue
            for env, kind in kinds:
                for number, status in signals:
                    with self.subTest(target=target, file=kind, signal=number.name):
                        self.precious(self.path(target))
                        before = self.listing()
                        process = self.paused(source, target, env)
                        during = [name for name in self.listing() if name not in before]
                        if env:
                            # The named file is there while the rows go out...
                            self.assertEqual(len(during), 1, during)
                            self.assertRegex(during[0], r"^\." + target.replace(".", r"\.") + r"\.[0-9a-f]{16}\.tmp$")
                        process.send_signal(number)
                        self.assertEqual(process.wait(timeout=60), status, process.stderr.read())
                        process.stderr.close()
                        # ... and gone with the process.
                        self.assertEqual(self.listing(), before)
                        self.assertPrecious(self.path(target))

    def test_sigkill_leaves_no_file_where_unnamed_files_exist(self):
        if e2e.WINDOWS:
            self.skipTest("Windows has no unnamed files")
        if not self.unnamed_files_work():
            e2e.lacking(self, "no unnamed files in this folder's file system")
        self.inputs()
        for source, target in DIRECTIONS:
            with self.subTest(target=target):
                self.precious(self.path(target))
                before = self.listing()
                process = self.paused(source, target)
                during = self.listing()
                process.kill()
                self.assertEqual(process.wait(timeout=60), -signal.SIGKILL)
                process.stderr.close()
                self.assertEqual(during, before, "a named file while the rows go out")
                self.assertEqual(self.listing(), before)
                self.assertPrecious(self.path(target))

    def test_a_hangup_the_caller_ignores_stays_ignored(self):
        """As under nohup: SIGHUP changes nothing, and the SIGTERM sent after
        it stops the conversion as its own."""
        if e2e.WINDOWS:
            self.skipTest("POSIX signals")
        self.inputs()
        source, target = DIRECTIONS[1]
        self.precious(self.path(target))
        before = self.listing()
        process = self.paused(source, target, signals=e2e.hangup_ignored)
        process.send_signal(signal.SIGHUP)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=60), 143, process.stderr.read())
        process.stderr.close()
        self.assertEqual(self.listing(), before)
        self.assertPrecious(self.path(target))


class Durable(OutputFolder):
    """The system calls, as strace sees them: the new file is flushed before
    it takes the target's name, and the folder after."""
    posix_only = True

    def test_the_file_is_flushed_before_it_is_named_and_the_folder_after(self):
        if not shutil.which("strace"):
            e2e.lacking(self, "strace is not installed")
        self.inputs()
        call = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+)")
        for source, target in DIRECTIONS:
            for env, kind in ((None, "unnamed"), (NAMED, "named")):
                for existing in (True, False):
                    with self.subTest(target=target, file=kind, existing=existing):
                        if existing:
                            self.precious(self.path(target))
                        elif os.path.exists(self.path(target)):
                            os.remove(self.path(target))
                        log = self.path("strace.log")
                        done = subprocess.run(["strace", "-qq", "-o", log, "-e",
                                               "trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2",
                                               e2e.CINHOST, "convert", self.path(source), self.path(target)],
                                              capture_output=True, text=True, timeout=60,
                                              # LeakSanitizer cannot work under a tracer.
                                              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0", **(env or {})))
                        self.assertEqual(done.returncode, 0, done.stderr)
                        with open(log) as f:
                            calls = [m.groups() for m in map(call.match, f) if m]
                        os.remove(log)
                        new = next(int(result) for name, args, result in calls if name == "openat" and
                                   ("O_TMPFILE" in args or ("O_EXCL" in args and '.tmp"' in args)))
                        flushed = calls.index(("fsync", str(new), "0"))
                        named = max(i for i, (name, args, result) in enumerate(calls)
                                    if name in ("linkat", "rename", "renameat", "renameat2") and result == "0" and
                                    re.search('"%s"(, AT_SYMLINK_FOLLOW)?$' % re.escape(self.path(target)), args))
                        self.assertLess(flushed, named, calls)
                        folder = [int(result) for name, args, result in calls[named:]
                                  if name == "openat" and "O_DIRECTORY" in args and '"%s"' % self.dir in args]
                        self.assertEqual(len(folder), 1, calls[named:])
                        self.assertIn(("fsync", str(folder[0]), "0"), calls[named:])


class FullDisk(OutputFolder):
    """A 64 KiB tmpfs, smaller than every output; mounting needs root."""
    posix_only = True

    def setUp(self):
        super().setUp()
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        if os.geteuid() != 0:
            e2e.lacking(self, "mounting a tmpfs needs root")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=755", "tmpfs", self.disk],
                              capture_output=True, text=True)
        if done.returncode != 0:
            e2e.lacking(self, "cannot mount a tmpfs here: " + done.stderr.strip())
        self.mounted = True

    def tearDown(self):
        if getattr(self, "mounted", False):
            subprocess.run(["umount", self.disk], check=True)
        super().tearDown()

    def fill_disk(self):
        """Fills the disk up with one file, disk/filler."""
        fd = os.open(os.path.join(self.disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            while True:
                os.write(fd, bytes(4096))
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def test_a_full_disk_fails_the_conversion_and_keeps_the_old_target(self):
        """Outputs larger than the disk; and, on a disk already full, outputs
        far smaller than the stdio buffer, which only the last flush writes."""
        self.inputs()
        write_ppm(self.path("small.ppm"), 2, 2, bytes(range(12)))
        self.assertEqual(run("convert", self.path("small.ppm"), self.path("small.cin"))[0], 0)
        for size, full in (("big", False), ("small", True)):
            for source, target in DIRECTIONS:
                source = source.replace("big", size)
                for env, kind in ((None, "unnamed"), (NAMED, "named")):
                    with self.subTest(source=source, target=target, file=kind):
                        out = os.path.join(self.disk, target)
                        self.precious(out)
                        if full:
                            self.fill_disk()
                        done = subprocess.run([e2e.CINHOST, "convert", self.path(source), out], capture_output=True,
                                              text=True, timeout=60, env=dict(os.environ, **(env or {})))
                        if full:
                            os.remove(os.path.join(self.disk, "filler"))
                        self.assertEqual(done.returncode, 1, done.stderr)
                        if full:
                            self.assertEqual(done.stderr.splitlines(), [
                                "cinhost: %s: cannot write the file (is the disk full?) (RC_FILE_WRITE, -5)" %
                                e2e.shown(out)])
                        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                        self.assertRegex(done.stderr.strip(), "disk/" + target.replace(".", r"\.") +
                                         r": cannot write the (PNG )?file.*\(RC_FILE_WRITE, -5\)$")
                        listing = os.listdir(self.disk)
                        with open(out, "rb") as f:
                            kept = f.read()
                        os.remove(out)
                        self.assertEqual(listing, [target])
                        self.assertEqual(kept, PRECIOUS)


class Targets(OutputFolder):
    posix_only = True

    def convert(self, target, **kwargs):
        return run("convert", self.path("small.ppm"), self.path(target), **kwargs)

    def setUp(self):
        super().setUp()
        write_ppm(self.path("small.ppm"), 2, 2, bytes(range(12)))

    def test_an_existing_target_keeps_its_mode_and_owner_and_a_new_one_follows_the_umask(self):
        self.precious(self.path("kept.cin"))
        os.chmod(self.path("kept.cin"), 0o640)
        if os.geteuid() == 0:
            os.chown(self.path("kept.cin"), 65534, 65534)
        self.assertEqual(self.convert("kept.cin")[0], 0)
        self.assertEqual(self.convert("new.cin", preexec_fn=lambda: os.umask(0o027))[0], 0)
        kept, new = os.stat(self.path("kept.cin")), os.stat(self.path("new.cin"))
        self.assertEqual(stat.S_IMODE(kept.st_mode), 0o640)
        self.assertEqual(kept.st_size, 2048 + 16)
        if os.geteuid() == 0:
            self.assertEqual((kept.st_uid, kept.st_gid), (65534, 65534))
        self.assertEqual(stat.S_IMODE(new.st_mode), 0o640)
        self.assertEqual(self.listing(), ["kept.cin", "new.cin", "small.ppm"])

    def test_a_target_the_user_may_not_write_is_refused_and_left_as_it_was(self):
        os.chmod(self.dir, 0o777)  # the folder is open to the user; the files are not
        # Without root, every file here is the user's own: no file of another.
        targets = (("mine-read-only.cin", 65534, 0o444), ("others.cin", 0, 0o644))
        for name, owner, mode in targets:
            if os.geteuid() != 0 and owner == 0:
                continue
            self.precious(self.path(name))
            if os.geteuid() == 0:
                os.chown(self.path(name), owner, owner)
            os.chmod(self.path(name), mode)
        before = self.listing()
        for name, owner, _ in targets:
            with self.subTest(target=name):
                if os.geteuid() != 0 and owner == 0:
                    e2e.lacking(self, "a file of another user needs root")
                done = self.run_unprivileged("convert", self.path("small.ppm"), self.path(name))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr.strip(), "^cinhost: [^\n]*" + name.replace(".", r"\.") +
                                 r": cannot write: permission denied \(RC_FILE_CREATE, -14\)$")
                self.assertPrecious(self.path(name))
                self.assertEqual(self.listing(), before)

    def test_a_symbolic_link_target_is_written_through_and_kept(self):
        os.mkdir(self.path("real"))
        self.precious(self.path("real/old.cin"))
        os.chmod(self.path("real/old.cin"), 0o600)
        cases = [
            ("relative.cin", "real/old.cin", "real/old.cin"),
            ("absolute.cin", self.path("real/old.cin"), "real/old.cin"),
            ("chain.cin", "relative.cin", "real/old.cin"),
            ("dangling.cin", "real/new.cin", "real/new.cin"),
        ]
        for link, points_to, _ in cases:
            os.symlink(points_to, self.path(link))
        for link, points_to, written in cases:
            with self.subTest(link=link):
                status, _, err = self.convert(link)
                self.assertEqual(status, 0, err)
                self.assertEqual(os.readlink(self.path(link)), points_to)
                self.assertEqual(os.path.getsize(self.path(written)), 2048 + 16)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("real/old.cin")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.path("real"))), ["new.cin", "old.cin"])
        self.assertEqual(self.listing(), sorted([c[0] for c in cases] + ["real", "small.ppm"]))

    def test_what_is_not_a_regular_file_is_refused(self):
        os.mkfifo(self.path("pipe.cin"))
        os.mkdir(self.path("folder.cin"))
        for target, words in (("pipe.cin", "is not a regular file"), ("folder.cin", "is a folder, not a file")):
            with self.subTest(target=target):
                status, _, err = self.convert(target)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), target.replace(".", r"\.") + ": " + words + r" \(RC_FILE_CREATE, -14\)$")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe.cin")).st_mode))
        self.assertEqual(self.listing(), ["folder.cin", "pipe.cin", "small.ppm"])


class SharedFolderLinks(OutputFolder):
    """In a sticky folder that anyone may write (as /tmp), cinhost follows a
    link only as the kernel's protected-symlinks rule would, whether the
    kernel keeps that rule or not: another user could otherwise have any
    file that the runner may write replaced."""
    posix_only = True

    def test_another_users_link_in_a_shared_folder_is_not_followed(self):
        if os.geteuid() != 0:
            e2e.lacking(self, "links of other users need root")
        write_ppm(self.path("small.ppm"), 2, 2, bytes(range(12)))
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for name in ("victim.cin", "mine.cin"):
            self.precious(self.path(name))
        # Another user's links: one named alone, one that a batch into the
        # folder would write (small.ppm into it is small.cin).
        links = [("others.cin", "victim.cin", 65534), ("small.cin", "victim.cin", 65534), ("mine.cin", "mine.cin", 0)]
        for link, points_to, owner in links:
            os.symlink(self.path(points_to), os.path.join(shared, link))
            os.lchown(os.path.join(shared, link), owner, owner)
        for args in (("convert", self.path("small.ppm"), os.path.join(shared, "others.cin")),
                     ("convert", "--to", "cin", self.path("small.ppm"), shared + "/")):
            with self.subTest(args=args[1:3]):
                status, _, err = run(*args)
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"cannot write through the symbolic link \S*shared/\S+\.cin: it is another "
                                      r"user's, in a shared folder \(sticky, anyone may write\) \(RC_FILE_CREATE, -14\)")
                self.assertPrecious(self.path("victim.cin"))
                self.assertEqual(sorted(os.listdir(shared)), ["mine.cin", "others.cin", "small.cin"])
                self.assertTrue(all(os.path.islink(os.path.join(shared, name)) for name in os.listdir(shared)))
        # The runner's own link, and a link of the folder's owner, are written through.
        status, _, err = run("convert", self.path("small.ppm"), os.path.join(shared, "mine.cin"))
        self.assertEqual(status, 0, err)
        self.assertEqual(os.path.getsize(self.path("mine.cin")), 2048 + 16)
        os.chown(shared, 65534, 65534)
        status, _, err = run("convert", self.path("small.ppm"), os.path.join(shared, "others.cin"))
        self.assertEqual(status, 0, err)
        self.assertEqual(os.path.getsize(self.path("victim.cin")), 2048 + 16)


class StandardOutput(OutputFolder):
    """What info, check, --help and --version print must arrive: a full
    device or a closed standard output fails them."""
    posix_only = True

    def test_output_that_cannot_be_written_fails(self):
        make_chart(self.path("c.cin"))
        c = self.path("c.cin")
        # check's report: a lost one would look like a clean reel.
        forms = [("--help",), ("--version",), ("info", c), ("info", "--json", c), ("info", c, c),
                 ("info", "--header", c), ("info", "--header", "--json", c), ("check", c), ("check", "--json", c),
                 ("check", "--quiet", c)]
        for form in forms:
            for how, words in (("full", "no space left on the device"), ("closed", "it is closed")):
                with self.subTest(form=form, stdout=how):
                    with open("/dev/full", "wb") as full:
                        done = subprocess.run([e2e.CINHOST, *form], stdout=full if how == "full" else None,
                                              stderr=subprocess.PIPE, text=True, timeout=60,
                                              preexec_fn=(lambda: os.close(1)) if how == "closed" else None)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(done.stderr, "cinhost: standard output: cannot write: %s\n" % words)


class SameFile(OutputFolder):
    def test_the_input_is_never_the_output(self):
        make_chart(self.path("in.cin"))
        write_ppm(self.path("in.ppm"), 2, 2, bytes(range(12)))
        originals = {}
        for name in ("in.cin", "in.ppm"):
            with open(self.path(name), "rb") as f:
                originals[name] = f.read()
        links = [("hard.ppm", "in.cin", os.link), ("hard.cin", "in.ppm", os.link)]
        if not e2e.WINDOWS:
            links += [("soft.png", "in.cin", os.symlink), ("soft.cin", "in.ppm", os.symlink)]
            os.mkdir(self.path("sub"))
            os.symlink("..", self.path("sub/up"))
        for link, source, make in links:
            make(self.path(source), self.path(link))
        cases = [(("in.cin", "in.cin"), 2, r"one side of a conversion must be \.cin")]
        cases += [((source, link), 1, link.replace(".", r"\.") + r": is the input file \S*" +
                   source.replace(".", r"\.") + r" itself; choose another output \(RC_FILE_CREATE, -14\)$")
                  for link, source, _ in links]
        if not e2e.WINDOWS:
            # The same name through a linked folder.
            cases.append((("in.cin", "sub/up/in.cin"), 2, r"one side of a conversion must be \.cin"))
            cases.append((("in.ppm", "sub/up/hard.cin"), 1, r"is the input file"))
        before = self.listing()
        for (source, target), status, message in cases:
            with self.subTest(source=source, target=target):
                got, out, err = run("convert", self.path(source), self.path(target))
                self.assertEqual(got, status, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err.strip(), message)
                self.assertEqual(self.listing(), before)
                for name, data in originals.items():
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), data)


def limit_memory():
    # 256 MiB of address space: far less than any of the declared pictures.
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


class HugeHeader(OutputFolder):
    def test_an_enormous_declared_picture_is_refused_before_it_is_allocated(self):
        too_large = r"image too large: %d x %d pixels \(at most 536870911 pixels are converted\) \(RC_NO_MEMORY, -\d+\)$"
        cut_short = r"file is cut short \(RC_FILE_READ, -7\)$"
        def png(width, height):
            return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                    png_chunk(b"IDAT", zlib.compress(bytes(64))) + png_chunk(b"IEND", b""))

        cases = [
            ("wide.ppm", b"P6\n4294967295 1\n255\n", too_large % (4294967295, 1)),
            ("big.ppm", b"P6\n100000 100000\n255\n" + bytes(30), too_large % (100000, 100000)),
            ("bound.ppm", b"P6\n23170 23170\n255\n" + bytes(30), cut_short),
            ("bound16.ppm", b"P6\n23170 23170\n65535\n" + bytes(30), cut_short),
            ("big.png", png(100000, 100000), too_large % (100000, 100000)),
            ("tall.png", png(1, 0x7FFFFFFF), too_large % (1, 0x7FFFFFFF)),
            # A text chunk that declares 2 GiB, in a file of 51 bytes: skipped
            # unread, so the file is found short before anything is allocated.
            ("text-chunk-2gib.png", png_seed("text-chunk-2gib.png"), cut_short),
        ]
        # A sanitizer build needs more address space than that for itself.
        limit = None
        if not e2e.RUNNER and subprocess.run([e2e.CINHOST, "--help"], capture_output=True,
                                             preexec_fn=limit_memory).returncode == 0:
            limit = limit_memory
        for name, data, message in cases:
            if e2e.NO_PNG and name.endswith(".png"):
                continue
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(data)
                status, _, err = run("convert", self.path(name), self.path("out.cin"), preexec_fn=limit)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.strip(), "^cinhost: \\S*" + name.replace(".", r"\.") + ": " + message)
                self.assertFalse(os.path.exists(self.path("out.cin")))


if __name__ == "__main__":
    e2e.main()
