#!/usr/bin/env python3
"""check-notices.py NOTICES MAPS BINARY...: every part of others' code that
the linker put into each BINARY (its link map MAPS/BINARY.map: the archive
members it took and the start-up files it loaded) is named in that binary's
entry of the notices' "What each binary holds", and is a part the notices
know. Prints what each binary holds."""
import os
import re
import sys

# (what the map shows: the archive or object's file name and the member, a
# pattern over "FILE(MEMBER)"; the word that the binary's entry must hold).
PARTS = [
    (r"libsqlite3\.a\(", "SQLite"),
    (r"libpthread\.a\(|libwinpthread", "winpthreads"),
    (r"libstdc\+\+\.a\(", "libstdc++"),
    (r"libstdc\+\+\.a\(floating_to_chars\.o\)", "Ryu"),
    (r"libstdc\+\+\.a\(floating_from_chars\.o\)", "fast_float"),
    (r"libgcc\.a\(|libgcc_eh\.a\(|^crtbegin|^crtend", "GCC"),
    (r"libgcc_eh\.a\(", "unwinder"),
    (r"libmingw(ex|32)\.a\(|libmsvcrt\.a\(lib32_|^(dll)?crt2\.o", "mingw-w64"),
    (r"libmingwex\.a\(.*(gdtoa|dmisc|gmisc|misc|strtodg|strtodnrp)\.o\)", "gdtoa"),
    (r"libmingwex\.a\(.*mingw_(pformat|vfprintf|vsnprintf|vsprintf)\.o\)", "printf"),
    (r"libmingwex\.a\(.*mingw_vfscanf\.o\)", "scanf"),
    (r"^(S?crt1|crti|crtn)\.o", "GNU C Library"),
]
# What the map shows that is no part of others' code to name: the build's
# own archives, and the import stubs of the system's DLLs.
OWN = re.compile(r"^libpbx_|^\.\./|^[a-z_]+/")
IMPORT_STUB = re.compile(r"^lib\w+\.a\(lib\w+(s\d+|h|t|_defh|_deft)\.o\)$")


def holdings(notices):
    """The binaries' entries of "What each binary holds" (the block up to
    its first blank line: lines of names, each group followed by its
    description, indented further): name -> description."""
    lines = open(notices, encoding="utf-8").read().split("\n")
    if "What each binary holds" not in lines:
        sys.exit(f"{notices}: no \"What each binary holds\"")
    start = lines.index("What each binary holds") + 1
    entries = {}
    names, described = [], False
    for line in lines[start:]:
        if not line.strip():
            break
        if line.startswith("      "):
            described = True
            for n in names:
                entries[n] = entries.get(n, "") + " " + line.strip()
            continue
        if described:
            names, described = [], False
        names += [n.strip() for n in line.split(",") if n.strip()]
    return entries


def parts(path):
    """What a link map shows was taken from outside: FILE(MEMBER) or FILE."""
    found = set()
    including = False
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("Archive member included"):
            including = True
            continue
        if including and re.match(r"^(Discarded|Memory|Allocating common|As-needed)", line):
            including = False
        if including:
            m = re.match(r"^(\S+)\(([^)]+)\)", line)
            if m:
                found.add(os.path.basename(m.group(1)) + "(" + m.group(2) + ")")
        m = re.match(r"^LOAD (\S+\.o)$", line.rstrip())
        if m and m.group(1).startswith("/"):
            found.add(os.path.basename(m.group(1)))
    return found


notices, maps = sys.argv[1], sys.argv[2]
entries = holdings(notices)
failures = []
for binary in sys.argv[3:]:
    entry = entries.get(binary)
    if entry is None:
        failures.append(f"{binary}: no entry in What each binary holds")
        continue
    held = set()
    for part in sorted(parts(os.path.join(maps, binary + ".map"))):
        if OWN.match(part) or IMPORT_STUB.search(part):
            continue
        words = [word for pattern, word in PARTS if re.search(pattern, part)]
        if not words:
            failures.append(f"{binary}: {part} is a part the notices do not know")
        for word in words:
            held.add(word)
            if word.lower() not in entry.lower():
                failures.append(f"{binary}: holds {part} ({word}), which its entry does not name")
    print(f"{binary}: {', '.join(sorted(held))}")
if failures:
    print("the notices miss parts:\n  " + "\n  ".join(sorted(set(failures))))
    sys.exit(1)
