#!/usr/bin/env python3
"""check-links.py TOP FILE...: every relative link of the Markdown FILEs
(inside TOP) points at a file or folder that TOP holds, and a link to a
heading (FILE.md#heading, #heading) at a heading that the Markdown file has,
named as the rendered page names it: lower case, blanks as hyphens, other
punctuation than hyphens and underscores left out."""
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")


def prose(text):
    """The lines outside fenced code blocks."""
    inside = False
    for line in text.split("\n"):
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchors(path):
    found = set()
    counts = {}
    for line in prose(open(path, encoding="utf-8").read()):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).replace("`", "").lower()).replace(" ", "-")
        n = counts.get(slug, 0)
        counts[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


top = sys.argv[1]
missing = []
for name in sys.argv[2:]:
    path = os.path.join(top, name)
    for line in prose(open(path, encoding="utf-8").read()):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue
            file, _, heading = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(linked):
                missing.append(f"{name}: {target}")
            elif heading and linked.endswith(".md") and heading not in anchors(linked):
                missing.append(f"{name}: {target} (no such heading)")
if missing:
    print("links to files or headings that are not there:\n  " + "\n  ".join(missing))
    sys.exit(1)
