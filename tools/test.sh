#!/usr/bin/env bash
# Sets up the machine and runs the whole test suite: Linux i686, the same
# with AddressSanitizer and UndefinedBehaviorSanitizer, Windows i686 under
# Wine, the release builds with their packages (each made, unpacked and
# used), and the bounded fuzz runs. Ends with one line of totals.
set -uo pipefail
cd "$(dirname "$0")/.."

./tools/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
passed=0
failed=0
broken=()

mkdir -p build
# SQLite for Windows built afresh with the cross compiler in CC and CXX, as
# CMake's configure step of the windows presets runs the script: its
# amalgamation must still be generated with this machine's own compiler.
echo "=== sqlite-windows.sh with CC=i686-w64-mingw32-gcc"
rm -rf build/sqlite-windows-check
if env CC=i686-w64-mingw32-gcc CXX=i686-w64-mingw32-g++ CFLAGS=-O2 ./tools/sqlite-windows.sh build/sqlite-windows-check \
     >build/sqlite-windows-check.log 2>&1 &&
   [ "$(i686-w64-mingw32-nm build/sqlite-windows-check/libsqlite3.a | grep -c ' T _sqlite3_open_v2$')" -ge 1 ]; then
  passed=$((passed + 1))
else
  cat build/sqlite-windows-check.log
  failed=$((failed + 1))
  broken+=("sqlite-windows.sh")
fi
rm -rf build/sqlite-windows-check build/sqlite-windows-check.log
for preset in linux linux-asan windows release release-linux fuzz fuzz-driver; do
  echo "=== $preset"
  if ! cmake --preset "$preset" >"build/$preset.log" 2>&1 || ! cmake --build --preset "$preset" >>"build/$preset.log" 2>&1; then
    cat "build/$preset.log"
    broken+=("$preset (build)")
    rm -f "build/$preset.log"
    continue
  fi
  rm -f "build/$preset.log"
  out=$(ctest --preset "$preset" -j "$jobs" 2>&1)
  status=$?
  printf '%s\n' "$out"
  summary=$(printf '%s\n' "$out" | sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' | tail -n 1)
  if [ -n "$summary" ]; then
    set -- $summary
    failed=$((failed + $1))
    passed=$((passed + $2 - $1))
  fi
  if [ "$status" -ne 0 ] || [ -z "$summary" ]; then broken+=("$preset"); fi
done

echo
if [ "${#broken[@]}" -gt 0 ]; then echo "failing: ${broken[*]}"; fi
echo "totals: $passed passed, $failed failed"
[ "${#broken[@]}" -eq 0 ]
