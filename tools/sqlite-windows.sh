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

if [ -f "$out/libsqlite3.a" ] && [ -f "$out/sqlite3.h" ] && [ "$(cat "$out/VERSION" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's source packages: a deb-src entry for the suites this machine uses.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  list=/etc/apt/sources.list.d/pbxdriver-src.sources
  echo "sqlite-windows: adding Debian's source packages ($list)"
  {
    echo "Types: deb-src"
    echo "URIs: http://deb.debian.org/debian"
    echo "Suites: bookworm bookworm-updates"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    echo
    echo "Types: deb-src"
    echo "URIs: http://deb.debian.org/debian-security"
    echo "Suites: bookworm-security"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  } | $SUDO tee "$list" >/dev/null
  $SUDO apt-get update -q
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "sqlite-windows: fetching Debian's source of sqlite3 $version"
(cd "$work" && apt-get source -q --download-only "sqlite3=$version" >/dev/null &&
  dpkg-source -q -x sqlite3_*.dsc src >/dev/null)

echo "sqlite-windows: generating the amalgamation with tclsh"
mkdir "$work/gen"
(cd "$work/gen" && ../src/configure --quiet --disable-tcl --disable-readline >/dev/null &&
  make -s sqlite3.c >/dev/null 2>&1)

echo "sqlite-windows: compiling sqlite3.c with $cc"
mkdir -p "$out"
"$cc" -O2 -c "$work/gen/sqlite3.c" -o "$work/sqlite3.o" \
  -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0
i686-w64-mingw32-ar rcs "$out/libsqlite3.a" "$work/sqlite3.o"
cp "$work/gen/sqlite3.h" "$out/sqlite3.h"
echo "$version" >"$out/VERSION"
echo "sqlite-windows: SQLite $upstream (Debian $version) in $out"
