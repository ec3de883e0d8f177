#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, and
# builds SQLite for Windows from Debian's source of it (tools/sqlite-windows.sh).
# Safe to run again: it installs and builds only what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  cmake ninja-build pkg-config
  g++ g++-multilib gcc-multilib
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32
  googletest
  clang libclang-rt-14-dev
  wine wine32:i386
  libpugixml-dev libtinyxml2-dev libexpat1-dev
  libpugixml-dev:i386 libtinyxml2-dev:i386 libexpat1-dev:i386
  locales-all
  libsqlite3-dev:i386 sqlite3
  librsvg2-bin python3 python3-junitparser time
  chromium
  dpkg-dev tcl make
  bsdutils
)

need_i386=1
if dpkg --print-foreign-architectures | grep -qx i386; then need_i386=0; fi
if [ "$need_i386" -eq 1 ]; then
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ] || [ "$need_i386" -eq 1 ]; then
  echo "setup: installing ${missing[*]:-(package lists only)}"
  $SUDO apt-get update -q
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi
echo "setup: all packages present"

# SQLite for the Windows host, from Debian's source package (kept in build/).
"$(dirname "$0")/sqlite-windows.sh"
