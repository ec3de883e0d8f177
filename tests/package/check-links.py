#!/usr/bin/env python3
"""check-links.py [--spans] TOP FILE...: every relative link of the Markdown
FILEs (inside TOP) points at a file or folder that TOP holds, and a link to a
heading (FILE.md#heading, #heading) at a heading that the Markdown file has,
named as the rendered page names it: lower case, blanks as hyphens, other
punctuation than hyphens and underscores left out.
With --spans, every file name in a code span (`docs/protocol.md`,
`./tools/demo.sh --windows`) that holds a slash names a file or folder of TOP
too, unless it lies under one of the source tree's own folders, which the
package does not hold; spans that are no file names (`</Msg>`) are let be."""
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
SOURCE_TREE = ("src/", "tools/", "tests/", "bench/", "cmake/", "fuzz/")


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


args = sys.argv[1:]
spans = args[:1] == ["--spans"]
if spans:
    args = args[1:]
top = args[0]
missing = []
for name in args[1:]:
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
        if not spans:
            continue
        for span in re.findall(r"`([^`]+)`", line):
            word = span.split()[0]
            word = word[2:] if word.startswith("./") else word
            # File names only: letters, digits, dots, hyphens and
            # underscores between the slashes (not `</Msg>`, not `a/b|c`).
            if "/" not in word or not re.fullmatch(r"[\w.\-]+(/[\w.\-]+)*/?", word):
                continue
            if word.startswith(SOURCE_TREE):
                continue
            if not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(path), word))):
                missing.append(f"{name}: the file name {word}")
if missing:
    print("links to files or headings that are not there:\n  " + "\n  ".join(missing))
    sys.exit(1)
