#!/usr/bin/env python3
"""check-debuglink.py BINARY DEBUG_FILE: the binary's .gnu_debuglink names
DEBUG_FILE by its file name and holds its CRC-32, as a debugger checks it."""
import os
import subprocess
import sys
import tempfile
import zlib

binary, debug = sys.argv[1], sys.argv[2]
objcopy = "i686-w64-mingw32-objcopy" if binary.lower().endswith((".exe", ".dll")) else "objcopy"
with tempfile.TemporaryDirectory() as scratch:
    section = os.path.join(scratch, "link")
    subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + section, binary, os.path.join(scratch, "copy")],
                   check=True)
    data = open(section, "rb").read()
end = data.index(b"\0")
name = data[:end].decode()
crc = int.from_bytes(data[-4:], "little")
actual = zlib.crc32(open(debug, "rb").read()) & 0xFFFFFFFF
if name != os.path.basename(debug):
    sys.exit(f"{binary}: names {name}, not {os.path.basename(debug)}")
if crc != actual:
    sys.exit(f"{binary}: the link's CRC {crc:08x} is not that of {debug} ({actual:08x})")
