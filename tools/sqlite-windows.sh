#!/usr/bin/env bash
# Builds SQLite for Windows i686 from Debian's own source package: the
# amalgamation is generated from that source with Debian's tcl, and
# sqlite3.c compiled with mingw-w64 into a static library. The result is
# kept under build/sqlite-windows-VERSION/ (sqlite3.h, libsqlite3.a); when it
# is there already, nothing is done.
#
#   tools/sqlite-windows.sh [OUTPUT-FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."

# The version Debian 12 ships (bookworm, with its security update).
version=3.40.1-2+deb12u2
upstream=${version%%-*}
out=${1:-build/sqlite-windows-$upstream}
cc=i686-w64-mingw32-gcc

if [ -f "$out/libsqlite3.a" ] && [ -f "$out/sqlite3.h" ] && grep -q "^$upstream-" "$out/VERSION" 2>/dev/null; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's source packages: a deb-src entry for each suite this machine
# takes its packages from.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  echo "sqlite-windows: adding Debian's source packages for this machine's suites"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in */pbxdriver-src.sources) continue ;; esac
    sed -n 's/^Types:.*$/Types: deb-src/; p' "$f"
    echo
  done | $SUDO tee /etc/apt/sources.list.d/pbxdriver-src.sources >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/pbxdriver-src.list >/dev/null
  fi
  $SUDO apt-get update -q
fi

# The pinned version; should the archive have moved on to a newer update
# of Debian 12's SQLite, that one, said loudly.
if ! apt-cache showsrc sqlite3 2>/dev/null | grep -qx "Version: $version"; then
  found=$(apt-cache showsrc sqlite3 | sed -n 's/^Version: //p' | grep "^$upstream-" | sort -V | tail -n 1)
  if [ -z "$found" ]; then
    echo "sqlite-windows: Debian's source of sqlite3 $upstream is not to be had" >&2
    exit 1
  fi
  echo "sqlite-windows: warning: sqlite3 $version is gone from the archive; building $found" >&2
  version=$found
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user writes there
echo "sqlite-windows: fetching Debian's source of sqlite3 $version"
(cd "$work" && apt-get source -q --download-only "sqlite3=$version" >/dev/null &&
  dpkg-source -q -x sqlite3_*.dsc src >/dev/null)

echo "sqlite-windows: generating the amalgamation with tclsh"
mkdir "$work/gen"
(cd "$work/gen" && ../src/configure --quiet --disable-tcl --disable-readline >/dev/null &&
  make -s -j 4 sqlite3.c >/dev/null 2>&1)

echo "sqlite-windows: compiling sqlite3.c with $cc"
mkdir -p "$out"
"$cc" -O2 -c "$work/gen/sqlite3.c" -o "$work/sqlite3.o" \
  -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0
i686-w64-mingw32-ar rcs "$out/libsqlite3.a" "$work/sqlite3.o"
cp "$work/gen/sqlite3.h" "$out/sqlite3.h"
echo "$version" >"$out/VERSION"
echo "sqlite-windows: SQLite $upstream (Debian $version) in $out"
