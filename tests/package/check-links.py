#!/usr/bin/env python3
"""check-links.py TOP FILE...: every relative link of the Markdown FILEs
(inside TOP) points at a file or folder that TOP holds.
check-links.py --spans TOP FILE...: the same, and every file name in a code
span (`docs/protocol.md`, `./tools/demo.sh --windows`) that holds a slash
names a file or folder of TOP too, unless it lies under one of the source
tree's own folders, which the package does not hold."""
import os
import re
import sys

SOURCE_TREE = ("src/", "tools/", "tests/", "bench/", "cmake/", "fuzz/")

args = sys.argv[1:]
spans = args[:1] == ["--spans"]
if spans:
    args = args[1:]
top = args[0]
missing = []
for name in args[1:]:
    path = os.path.join(top, name)
    text = open(path, encoding="utf-8").read()
    targets = [(t, "link") for t in re.findall(r"\]\(([^)\s]+)\)", text)]
    if spans:
        for span in re.findall(r"`([^`\n]+)`", text):
            word = span.split()[0]
            if "/" in word and not word.startswith("-"):
                targets.append((word[2:] if word.startswith("./") else word, "file name"))
    for target, kind in targets:
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        if kind == "file name" and target.startswith(SOURCE_TREE):
            continue
        target = target.split("#")[0]
        if not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(path), target))):
            missing.append(f"{name}: {kind} {target}")
if missing:
    print("links to files the package lacks:\n  " + "\n  ".join(missing))
    sys.exit(1)
