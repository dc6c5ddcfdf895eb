#!/usr/bin/env python3
"""End-to-end tests for host writers: the C example host of examples/ against
the built module, cinhost --version, and cinhost's default module lookup in
an installed layout.

Usage: e2e_sdk.py --example PATH --project-version X.Y.Z --module-dir DIR
                  [e2e.py options] [unittest arguments]

--module-dir is the installed module folder relative to cinhost's own
("../lib/cinfilter"), empty where the module is installed beside cinhost.
"""
import argparse
import os
import shutil
import sys

import e2e
from e2e import Folder, make_chart, read_ppm, run

EXAMPLE = None
PROJECT_VERSION = None
MODULE_DIR = None
SAMPLE = os.path.join(e2e.SAMPLES, "chart.cin")


def run_example(*args):
    done = e2e.subprocess.run([*e2e.RUNNER, EXAMPLE, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def module_beside_cinhost():
    folder = os.path.dirname(e2e.CINHOST)
    return next(os.path.join(folder, name) for name in ("libcinfilter.so", "cinfilter.dll")
                if os.path.exists(os.path.join(folder, name)))


def as_the_program_sees(path):
    """A path as the tested program names it: under Wine, on drive Z:."""
    return "Z:" + path.replace("/", "\\") if e2e.WINDOWS else path


class ExampleHost(Folder):
    def upright_picture(self, cin):
        """The picture of a Cineon file as cinhost, the reference host, places it."""
        ppm = self.path(os.path.basename(cin) + ".ppm")
        status, _, err = run("convert", "--raw", cin, ppm)
        self.assertEqual(status, 0, err)
        return read_ppm(ppm)

    def test_saves_every_orientation_and_interleave_upright(self):
        for orientation, interleave in [(0, 0), (1, 1), (2, 2), (3, 0), (1, 2)]:
            with self.subTest(orientation=orientation, interleave=interleave):
                source, saved, expect = self.path("in.cin"), self.path("out.cin"), self.path("expect.ppm")
                make_chart(source, "21x13", orientation, interleave, expect=expect)
                status, out, err = run_example(source, saved, module_beside_cinhost())
                self.assertEqual((status, err), (0, ""))
                self.assertIn("21 x 13", out)
                self.assertEqual(self.upright_picture(saved), read_ppm(expect))
                status, out, _ = run("info", "--json", saved)
                self.assertIn('"orientation_code": 1', out)

    def test_sample_chart_through_the_default_module(self):
        # No module on the command line: the build names the module it made.
        status, out, err = run_example(SAMPLE, self.path("saved.cin"))
        self.assertEqual((status, err), (0, ""))
        self.assertIn("768 x 512, orientation 1", out)
        self.assertEqual(self.upright_picture(self.path("saved.cin")), self.upright_picture(SAMPLE))

    def test_a_longer_existing_target_is_replaced_whole(self):
        make_chart(self.path("in.cin"), "4x2")
        with open(self.path("out.cin"), "wb") as f:
            f.write(b"\xff" * 100000)
        self.assertEqual(run_example(self.path("in.cin"), self.path("out.cin"))[0], 0)
        self.assertEqual(os.path.getsize(self.path("out.cin")), 2048 + 4 * 4 * 2)

    def test_failures_name_the_file_and_the_result(self):
        with open(self.path("text.cin"), "w") as f:
            f.write("not a Cineon file, though long enough to hold the two header blocks\n" * 20)
        make_chart(self.path("good.cin"))
        for args, status, message in [
            ((self.path("text.cin"), self.path("o.cin")), 1, r"text\.cin to \S*o\.cin: result -9$"),
            ((self.path("none.cin"), self.path("o.cin")), 1, r"none\.cin to \S*o\.cin: result -10$"),
            ((self.path("good.cin"), self.path("o.cin"), self.path("missing.so")), 1,
             r"missing\.so: cannot load the module$"),
            ((self.path("good.cin"),), 2, r"^usage: minimal-host IN\.cin OUT\.cin \[MODULE\]$"),
        ]:
            with self.subTest(args=args):
                got, _, err = run_example(*args)
                self.assertEqual(got, status, err)
                self.assertRegex(err.strip(), message)
        self.assertFalse(os.path.exists(self.path("o.cin")))


class Version(Folder):
    def test_version_names_the_module_it_loaded(self):
        status, out, err = run("--version")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[:2], ["cinhost " + PROJECT_VERSION,
                                                "module: " + as_the_program_sees(module_beside_cinhost())])
        # Then the limits that a batch keeps to (the control groups' own are
        # tested in e2e_limits.py, inside real ones).
        self.assertRegex(out.splitlines()[2], r"^limits: memory.*, [\d.]+ [MG]iB available; \d+ processors?( \(.*\))?$")
        self.assertEqual(len(out.splitlines()), 3)

    def test_version_with_a_module_that_does_not_load_fails(self):
        status, out, err = run("--module", self.path("missing.so"), "--version")
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), ["cinhost " + PROJECT_VERSION])
        self.assertRegex(err.strip(), r"missing\.so: cannot load the filter module: .*\(RC_FILE_OPEN, -10\)$")


class ModuleLookup(Folder):
    """cinhost copied into an installed layout: bin/ with the kernel beside it
    (the build's run path), the module in its folder relative to bin/."""

    def install_layout(self, with_module):
        if not MODULE_DIR:
            self.skipTest("the module is installed beside cinhost on this platform")
        bin_folder = self.path("prefix/bin")
        os.makedirs(bin_folder)
        host = shutil.copy(e2e.CINHOST, bin_folder)
        build = os.path.dirname(e2e.CINHOST)
        for name in os.listdir(build):
            if name.startswith("libhostkernel.so"):
                shutil.copy(os.path.join(build, name), bin_folder)
        module = os.path.normpath(os.path.join(bin_folder, MODULE_DIR, os.path.basename(module_beside_cinhost())))
        if with_module:
            os.makedirs(os.path.dirname(module))
            shutil.copy(module_beside_cinhost(), module)
        return host, module

    def test_the_installed_module_is_found_relative_to_cinhost(self):
        host, module = self.install_layout(with_module=True)
        done = e2e.subprocess.run([host, "--version"], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines()[1], "module: " + module)
        done = e2e.subprocess.run([host, "info", SAMPLE], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("width: 768", done.stdout)

    def test_no_module_in_either_place_names_both(self):
        host, module = self.install_layout(with_module=False)
        done = e2e.subprocess.run([host, "info", SAMPLE], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.strip(), "cinhost: %s: no filter module here nor at %s; name one with --module "
                         "(RC_FILE_OPEN, -10)" % (os.path.join(os.path.dirname(host), "libcinfilter.so"), module))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--example", required=True)
    parser.add_argument("--project-version", required=True)
    parser.add_argument("--module-dir", default="")
    ours, sys.argv[1:] = parser.parse_known_args()
    EXAMPLE, PROJECT_VERSION, MODULE_DIR = os.path.abspath(ours.example), ours.project_version, ours.module_dir
    e2e.main()
