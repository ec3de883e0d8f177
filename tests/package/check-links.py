#!/usr/bin/env python3
"""check-links.py TOP FILE...: every relative link of the Markdown FILEs
(inside TOP) points at a file or folder that TOP holds."""
import os
import re
import sys

top = sys.argv[1]
missing = []
for name in sys.argv[2:]:
    path = os.path.join(top, name)
    text = open(path, encoding="utf-8").read()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        target = target.split("#")[0]
        if not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(path), target))):
            missing.append(f"{name}: {target}")
if missing:
    print("links to files the package lacks:\n  " + "\n  ".join(missing))
    sys.exit(1)
