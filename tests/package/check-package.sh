#!/bin/sh
# check-package.sh windows|linux BUILD_DIR PACKAGE_BASE [PROGRAM...]
# Makes the release package of BUILD_DIR with CPack, unpacks it into an
# empty folder and uses it from there alone:
#   - every file a release holds is there (PROGRAM: the tools' file names
#     that this build installs), each binary stripped and naming its debug
#     file beside it, which holds the debug information;
#   - windows: the sample host is built from examples/ with the package's
#     header (the command examples/README.md gives) into bin/, beside the
#     package's pbxdriver.dll, and run under Wine against the simulator;
#   - linux: the module exports Run alone, and the package's reference host
#     with its module checks a guest in at the package's simulator and
#     stores the call record sent back.
set -u
platform=$1
build=$2
base=$3
shift 3
programs="$*"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

fail() { echo "FAIL: $*"; exit 1; }

cpack_out=$(cd "$build" && cpack --config CPackConfig.cmake 2>&1) || { printf '%s\n' "$cpack_out"; fail "cpack"; }
if [ "$platform" = windows ]; then
  package=$base.zip; module=pbxdriver.dll; objdump=i686-w64-mingw32-objdump
else
  package=$base.tar.gz; module=libpbxdriver.so; objdump=objdump
fi
[ -f "$package" ] || fail "no package $package"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$package") || fail "cannot unpack $package"
top=$work/$(basename "$base")
[ -d "$top" ] || fail "the package has no folder $(basename "$base")"

for f in bin/$module include/pbxdriver.h examples/sample_host.c examples/README.md README.md CHANGELOG.md \
         scenarios/hotel_day.scn; do
  [ -f "$top/$f" ] || fail "the package lacks $f"
done
for binary in $module $programs; do
  file=$top/bin/$binary
  [ -f "$file" ] || fail "the package lacks bin/$binary"
  [ -f "$file.debug" ] || fail "the package lacks bin/$binary.debug"
  $objdump -h "$file" | grep -q '\.gnu_debuglink' || fail "bin/$binary does not name its debug file"
  if $objdump -h "$file" | grep -q '\.debug_info'; then fail "bin/$binary is not stripped"; fi
  $objdump -h "$file.debug" | grep -q '\.debug_info' || fail "bin/$binary.debug holds no debug information"
done
echo "package $(basename "$package"): $(cd "$top" && find . -type f | wc -l) files, binaries stripped with their debug files"

if [ "$platform" = windows ]; then
  [ -n "${PBX_WINE_RUN:-}" ] || fail "PBX_WINE_RUN is not set"
  (cd "$top/examples" &&
   i686-w64-mingw32-gcc -std=c99 -O2 -I../include sample_host.c -o ../bin/sample_host.exe -lws2_32) ||
    fail "the sample host does not build from the package"
  sh "$root/tests/sample/run-sample.sh" "$PBX_WINE_RUN" "$PBX_WINE_PREFIX" \
    "$root/build/linux/bin/pbx_simulator" "$top/bin/sample_host.exe" "$work/run"
  exit $?
fi

sh "$root/tests/exports/check-exports.sh" elf "$top/bin/$module" || fail "the module's exports"
for p in pbx_host pbx_simulator; do [ -x "$top/bin/$p" ] || fail "the package lacks bin/$p"; done
cd "$work" || exit 1
"$top/bin/pbx_host" --db hotel.db check-in 101 Ivana Horvat hrvatski || fail "check-in at the front desk"
"$top/bin/pbx_simulator" --port 0 --port-file port.txt --scenario "$here/../sample/sample.scn" --state state.json \
  >simulator.out 2>&1 &
simulator=$!
tries=0
while [ ! -s port.txt ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
[ -s port.txt ] || { kill $simulator; fail "the simulator did not start"; }
"$top/bin/pbx_host" --db hotel.db run --tcp "127.0.0.1:$(cat port.txt)" --quiet >host.out 2>&1 &
host=$!
wait $simulator
simulator_status=$?
kill -INT $host
wait $host
[ $simulator_status -eq 0 ] || { cat simulator.out host.out; fail "the simulator ended with $simulator_status"; }
grep -q '"101": {"guest": "Ivana Horvat", "language": "HR"' state.json || { cat state.json; fail "no check-in at the exchange"; }
"$top/bin/pbx_host" --db hotel.db report >report.txt 2>&1
grep -q '981234567' report.txt || { cat report.txt host.out; fail "the host stored no call record"; }
echo "the package's host checked a guest in at the package's simulator and stored the call record"
