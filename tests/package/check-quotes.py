#!/usr/bin/env python3
"""check-quotes.py windows|linux NOTICES: each text that NOTICES quotes from
a file this machine holds (the copyright files of the Debian packages the
binaries are built with, the licence texts Debian ships, the SQLite header)
stands in that file line for line: the same words, spaces and punctuation
on each line, the lines' indentation, the copyright files' "." for an empty
line and the comment marks of a header set aside. The texts quoted from
the source packages alone (Ryu, fast_float, the GNU C Library's start-up
files and others) are left to the one who quotes them.
Prints each quote with the place where it stands."""
import re
import sys

GCC = "/usr/share/doc/gcc-12-base/copyright"
GCC_MINGW = "/usr/share/doc/gcc-mingw-w64-base/copyright"
GLIBC = "/usr/share/doc/libc6-dev-i386/copyright"
MINGW = "/usr/share/doc/mingw-w64-common/copyright"
SQLITE = "/usr/share/doc/libsqlite3-dev/copyright"

# (the quote's first line, which of the notices' lines that begin so (1 the
# first), how many lines it runs, the file it is quoted from).
QUOTES = {
    "linux": [
        ("GCC is Copyright (C) 1986", 1, 14, GCC),
        ("The following runtime libraries are licensed", 1, 8, GCC),
        ("GCC RUNTIME LIBRARY EXCEPTION", 1, 72, GCC),
        ("GCC RUNTIME LIBRARY EXCEPTION", 1, 72, "/usr/share/doc/libgcc-12-dev/copyright"),
        ("Copyright (C) 1991-2015 Free Software Foundation", 1, 11, GLIBC),
    ],
    "windows": [
        ("The files listed have been put on the public domain", 1, 2, SQLITE),
        ("The author disclaims copyright to this source code.", 1, 6, "/usr/include/sqlite3.h"),
        ("GCC is Copyright (C) 1986", 1, 14, GCC_MINGW),
        ("The following runtime libraries are licensed", 1, 8, GCC_MINGW),
        ("GCC RUNTIME LIBRARY EXCEPTION", 1, 72, GCC_MINGW),
        ("Apache License", 1, 202, "/usr/share/common-licenses/Apache-2.0"),
        ("This file has no copyright assigned and is placed in the Public", 1, 2, MINGW),
        ("Copyright: 1997-2001 Lucent Technologies", 1, 20, MINGW),
        ("Copyright: 2004, 2005 David M. Gay", 1, 20, MINGW),
        ("Copyright: Keith Marshall", 1, 10, MINGW),
        ("Copyright: 2009-2016 the mingw-w64 project", 1, 37, MINGW),
        ("Copyright: 2011-2016 mingw-w64 project", 1, 2, MINGW),
        ("Permission is hereby granted, free of charge", 1, 19, MINGW),
        ("Copyright: 2010 Lockless Inc.", 1, 28, MINGW),
        ("This file has no copyright assigned and is placed in the Public", 3, 2, MINGW),
    ],
}
# A C header's comment marks at a line's start ("/*", "**", " *", "//").
COMMENT = re.compile(r"^\s*(/\*+|\*+/?|//)?")


def quoted(lines, start, occurrence, count):
    """The quote's lines, each without its indentation, or None."""
    found = [i for i, line in enumerate(lines) if line.strip().startswith(start)]
    if len(found) < occurrence:
        return None
    first = found[occurrence - 1]
    return [line.strip() for line in lines[first:first + count]]


def source_lines(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    lines = []
    for line in text.split("\n"):
        if line.strip() == ".":
            line = ""
        if path.endswith(".h"):
            line = COMMENT.sub("", line, count=1)
        lines.append(line.strip())
    return lines


platform, notices = sys.argv[1], sys.argv[2]
lines = open(notices, encoding="utf-8").read().split("\n")
failures = []
for start, occurrence, count, path in QUOTES[platform]:
    quote = quoted(lines, start, occurrence, count)
    if quote is None or len(quote) < count:
        failures.append(f"no quote {occurrence} beginning \"{start}\" of {count} lines")
        continue
    try:
        source = source_lines(path)
    except OSError as error:
        failures.append(f"\"{start}\": {error}")
        continue
    places = [i for i in range(len(source) - count + 1) if source[i:i + count] == quote]
    if places:
        print(f"\"{start}\" ({count} lines): {path}:{places[0] + 1}")
        continue
    # Where the quote parts from the file, for the report: the place where the
    # most of its lines agree.
    best, agree = 0, -1
    for i in range(len(source) - count + 1):
        n = sum(a == b for a, b in zip(quote, source[i:i + count]))
        if n > agree:
            best, agree = i, n
    wrong = [k for k in range(count) if quote[k] != source[best + k]] if agree >= 0 else [0]
    k = wrong[0]
    failures.append(f"\"{start}\" is not what {path} says: the quote's line {k + 1} is\n"
                    f"      {quote[k]!r}\n    where the file (line {best + k + 1}) has\n"
                    f"      {source[best + k]!r}" if agree >= 0 else
                    f"\"{start}\": {path} is shorter than the quote")
if failures:
    print("the notices' quotes differ from their sources:\n  " + "\n  ".join(failures))
    sys.exit(1)
