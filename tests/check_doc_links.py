#!/usr/bin/env python3
"""Every link between the project's documents leads somewhere: each relative
link names a file of the tree, and each #anchor a heading of the file it
names (as the Markdown renderers number them: lower case, punctuation left
out, spaces as hyphens). Usage: check_doc_links.py ROOT"""
import os
import re
import sys

root = sys.argv[1]
documents = ["README.md", "CHANGELOG.md", "doc/guide.md", "doc/faq.md", "doc/json.md", "doc/host-writers.md",
             "doc/building.md", "tests/README.md", "bench/README.md", "cinhost/README.md"]


def anchors(path):
    found = set()
    in_code = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_code = not in_code
            m = re.match(r"^(#{1,6}) (.*)$", line)
            if m and not in_code:
                heading = re.sub(r"[^\w\- ]", "", m.group(2).strip().lower())
                found.add(heading.replace(" ", "-"))
    return found


problems = []
for document in documents:
    path = os.path.join(root, document)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Indented blocks are code: their brackets are not links.
    prose = "\n".join(line for line in text.split("\n") if not line.startswith("    "))
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"^[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(linked):
            problems.append("%s: %s: no such file" % (document, target))
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            problems.append("%s: %s: no such heading" % (document, target))
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
