#!/usr/bin/env python3
"""End-to-end tests of cinhost's command line as its table of options
declares it: both spellings of a value, options that exclude or need
another, the help of each command, and the bash completion.

Usage: e2e_cli.py --cinhost PATH --make-chart PATH [--runner PATH]
                  [--completion PATH] [unittest arguments]

--completion is the generated bash completion script (group Completion).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e
from e2e import Folder, run, make_chart

COMPLETION = None


class CommandLine(Folder):
    def test_a_value_is_taken_after_the_option_or_after_equals(self):
        """Each pair gives the same result, and one that the value changes:
        the value was read, not ignored or refused."""
        make_chart(self.path("c.cin"))
        c = self.path("c.cin")
        for joined, apart in [
            (["--log", "--ref-black=120", "--ref-white=600", "--film-gamma=0.5"],
             ["--log", "--ref-black", "120", "--ref-white", "600", "--film-gamma", "0.5"]),
            (["--png-compression=fast", "--to=png"], ["--png-compression", "fast", "--to", "png"]),
            (["--jobs=1"], ["-j", "1"]),
            (["-j1"], ["--jobs", "1"]),
        ]:
            with self.subTest(joined=joined):
                out = self.path("o.png") if "--to=png" in joined else self.path("o.ppm")
                outputs = []
                for args in (joined, apart):
                    status, _, err = run("convert", c, out, *args)
                    self.assertEqual(status, 0, err)
                    with open(out, "rb") as f:
                        outputs.append(f.read())
                    os.remove(out)
                self.assertEqual(outputs[0], outputs[1])
        # The curve's parameters change the picture.
        pictures = []
        for args in (["--log"], ["--log", "--ref-white=600"]):
            self.assertEqual(run("convert", c, self.path("p.ppm"), *args)[0], 0)
            with open(self.path("p.ppm"), "rb") as f:
                pictures.append(f.read())
        self.assertNotEqual(pictures[0], pictures[1])

    def test_a_threshold_is_taken_after_equals_too(self):
        make_chart(self.path("a.1.cin"))
        reel = self.path("a.%d.cin")
        reports = [run("check", "--json", "--raw", reel, *args) for args in
                   (["--exposure-threshold=5"], ["--exposure-threshold", "5"])]
        self.assertEqual(reports[0], reports[1])
        self.assertEqual(reports[0][0], 0, reports[0][2])
        self.assertEqual(json.loads(reports[0][1].splitlines()[-1])["summary"]["frames"], 1)

    def test_usage_errors_write_nothing(self):
        """Options that exclude each other, that go with another command or
        need another option, and values that are missing or malformed, in
        either spelling: exit status 2, one line, nothing written."""
        for frame in (1, 2):
            make_chart(self.path("s.%d.cin" % frame))
        c, s, o = self.path("s.1.cin"), self.path("s.%d.cin"), self.path("o.%d.ppm")
        for args, message in [
            (("convert", s, o, "--quiet", "--progress"), r"--quiet and --progress exclude each other"),
            (("check", s, "--progress", "--quiet"), r"--progress and --quiet exclude each other"),
            (("convert", s, o, "--raw", "--log"), r"--raw and --log exclude each other"),
            (("convert", s, o, "--raw", "--ref-black=100"), r"--raw leaves out"),
            (("convert", s, o, "--sheet=x.png"), r"--sheet goes with check only"),
            (("info", c, "--exposure-threshold=5"), r"--exposure-threshold goes with check only"),
            (("info", c, "--quiet"), r"--quiet goes with convert and check only"),
            (("check", s, "--sheet-every=2"), r"--sheet-every goes with --sheet"),
            (("convert", s, o, "--ref-white="), r"--ref-white needs a number, not ''"),
            (("convert", s, o, "--log", "--film-gamma=x"), r"--film-gamma needs a number, not 'x'"),
            (("check", s, "--exposure-threshold=-1"), r"--exposure-threshold takes levels from 0"),
            (("check", s, "--exposure-threshold"), r"--exposure-threshold needs a number"),
            (("convert", s, o, "-j"), r"-j needs a value"),
            (("convert", s, o, "--jobs="), r"-j \(--jobs\) takes a number of jobs from 1"),
            (("convert", s, o, "-jx"), r"-j \(--jobs\) takes a number of jobs from 1"),
            (("convert", s, o, "--to=gif"), r"--to takes png, ppm or cin"),
            (("convert", s, o, "--to"), r"--to needs a value"),
            (("--module",), r"--module needs a file name"),
            (("convert", s, o, "--tox"), r"unknown option --tox"),
            (("convert", s, o, "--quiet=yes"), r"--quiet takes no value"),
            (("convert", s, o, "--raw=1"), r"--raw takes no value"),
            (("convert", s, o, "-hj"), r"unknown option -hj"),
        ]:
            with self.subTest(args=args):
                before = self.listing()
                status, out, err = run(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err.strip(), r"^cinhost: .*" + message + r".*\(see 'cinhost --help'\)$")
                self.assertEqual(self.listing(), before)

    def test_every_json_record_names_its_file_path(self):
        """path in each record; file beside it where 1.x wrote the name
        there (in the header record file is the header's block)."""
        for frame in (1, 2):
            make_chart(self.path("s.%d.cin" % frame))
        one, reel = self.path("s.1.cin"), self.path("s.%d.cin")
        for args, names, with_file in [
            (("info", "--json", one), [one], True),
            (("info", "--json", reel), [one, self.path("s.2.cin")], True),
            (("info", "--header", "--json", one), [one], False),
            (("check", "--json", "--raw", reel, "--frames", "1-3"), [one, self.path("s.2.cin"), None], True),
        ]:
            with self.subTest(args=args[:3]):
                status, out, err = run(*args)
                records = [json.loads(line) for line in out.splitlines()]
                if args[0] == "check":
                    self.assertEqual(status, 1, err)  # frame 3 is missing
                    self.assertIn("summary", records.pop())
                else:
                    self.assertEqual(status, 0, err)
                self.assertEqual([r["path"] for r in records], names)
                if with_file:
                    self.assertEqual([r["file"] for r in records], names)
                else:
                    self.assertEqual([type(r["file"]) for r in records], [dict])

    def test_help_of_all_and_of_one_command(self):
        status, whole, err = run("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(run("-h"), (0, whole, ""))
        self.assertIn("-h, --help", whole)
        for name in ("--frames", "--chunk", "--to", "--sheet-every", "--exposure-threshold", "--film-gamma"):
            self.assertIn(name, whole)
        for command, present, absent in [
            ("info", ["info FILE...", "--header", "--chunk", "--json", "--module"], ["--to", "--sheet", "--jobs"]),
            ("convert", ["convert IN OUT", "--to", "--png-compression", "--jobs", "--raw"], ["--header", "--sheet"]),
            ("check", ["check IN_PATTERN", "--sheet", "--exposure-threshold", "--log"], ["--to", "--chunk"]),
        ]:
            with self.subTest(command=command):
                for spelling in ("--help", "-h"):
                    status, text, _ = run(command, spelling)
                    self.assertEqual(status, 0)
                    for word in present:
                        self.assertIn(word, text)
                    for word in absent:
                        self.assertNotIn(word + " ", text)
                    self.assertNotIn("Commands:", text)


class Completion(unittest.TestCase):
    """What the bash completion offers, asked as bash asks it."""

    def complete(self, line, folder=None):
        words = line.split(" ")
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _cinhost; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        done = subprocess.run(["bash", "-c", script, "bash", COMPLETION, *words], capture_output=True, text=True,
                              timeout=60, cwd=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        return set(filter(None, done.stdout.split("\n")))

    def test_each_command_is_offered_its_own_options(self):
        for line, present, absent in [
            ("cinhost ", {"info", "convert", "check"}, set()),
            ("cinhost c", {"convert", "check"}, {"info"}),
            ("cinhost --", {"--module", "--help", "--version"}, {"--to", "--sheet"}),
            ("cinhost check --", {"--sheet", "--sheet-every", "--plot", "--exposure-threshold", "--json", "--raw",
                                  "--jobs", "--frames", "--module"}, {"--to", "--chunk", "--header", "--fail-fast"}),
            ("cinhost convert --", {"--to", "--chunk", "--png-compression", "--skip-existing", "--log", "--ref-black"},
             {"--sheet", "--header", "--json"}),
            ("cinhost info --", {"--header", "--json", "--chunk", "--frames"}, {"--to", "--log", "--jobs"}),
            ("cinhost --module m.so check --s", {"--sheet", "--sheet-every"}, {"--skip-existing"}),
            ("cinhost --module=m.so info --h", {"--header", "--help"}, set()),
            ("cinhost convert --to ", {"png", "ppm", "cin"}, set()),
            ("cinhost convert --to = p", {"png", "ppm"}, {"cin"}),
            ("cinhost convert --to=p", {"--to=png", "--to=ppm"}, {"--to=cin", "png"}),
            ("cinhost convert --png-compression ", {"fast", "default", "small"}, set()),
            ("cinhost convert --png-compression = s", {"small"}, {"fast"}),
            ("cinhost convert -j ", set(), {"info", "--to"}),
            ("cinhost check --exposure-threshold ", set(), {"--sheet"}),
            # Not the options that exclude one given already.
            ("cinhost convert --raw --", {"--to", "--jobs"}, {"--log", "--ref-black", "--ref-white", "--film-gamma"}),
            ("cinhost convert --ref-black=90 --", {"--ref-white"}, {"--raw"}),
            ("cinhost check --quiet --", {"--json"}, {"--progress"}),
        ]:
            with self.subTest(line=line):
                offered = self.complete(line)
                self.assertLessEqual(present, offered)
                self.assertFalse(absent & offered, absent & offered)
                if not present:
                    self.assertEqual(offered, set())

    def test_file_names_where_files_go(self):
        folder = tempfile.mkdtemp(prefix="cinhost-e2e-")
        self.addCleanup(shutil.rmtree, folder)
        for name in ("scan.0001.cin", "sheet.png", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "shots"))
        for line, expected in [
            ("cinhost convert s", {"scan.0001.cin", "sheet.png", "shots"}),
            ("cinhost check a.%d.cin --sheet ", {"sheet.png", "shots"}),
            ("cinhost check a.%d.cin --plot=", {"--plot=sheet.png", "--plot=shots"}),
            ("cinhost check a.%d.cin --plot = ", {"sheet.png", "shots"}),
            ("cinhost --module n", {"notes.txt"}),
        ]:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line, folder), expected)


def main():
    global COMPLETION
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--completion")
    ours, rest = parser.parse_known_args()
    COMPLETION = ours.completion and os.path.abspath(ours.completion)
    sys.argv = [sys.argv[0]] + rest
    e2e.main()


if __name__ == "__main__":
    main()
