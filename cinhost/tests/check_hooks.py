#!/usr/bin/env python3
"""Fails when cinhost reads a test hook from the environment (CINHOST_TEST_*)
that the man page's ENVIRONMENT section does not name as one, so that no
hook a release build obeys is hidden from its users.

Usage: check_hooks.py CINHOST_SOURCE_FOLDER MAN_TEMPLATE
"""
import os
import re
import sys


def main():
    top, template = sys.argv[1], sys.argv[2]
    read = {}
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in ("tests", "fuzz")]
        for name in files:
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(root, name)) as f:
                    for hook in re.findall(r"CINHOST_TEST_[A-Z_]+", f.read()):
                        read.setdefault(hook, os.path.relpath(os.path.join(root, name), top))
    with open(template) as f:
        page = f.read()
    section = re.search(r"^\.SH ENVIRONMENT\n(.*?)^\.SH ", page, re.S | re.M)
    named = set(re.findall(r"CINHOST_TEST_[A-Z_]+", section.group(1))) if section else set()
    missing = sorted(set(read) - named)
    for hook in missing:
        print("%s reads %s, which the man page's ENVIRONMENT does not name" % (read[hook], hook))
    print("%d test hooks read, %s" % (len(read), "%d unnamed" % len(missing) if missing else "each named"))
    return 1 if missing or not read else 0


if __name__ == "__main__":
    sys.exit(main())
