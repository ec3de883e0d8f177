#!/bin/sh
# check-package.sh windows|linux BUILD_DIR PACKAGE_BASE [PROGRAM...]
# Makes the release packages of BUILD_DIR with CPack (the package for
# integrators and its symbols package), unpacks them into an empty folder
# whose name holds a letter outside the ANSI code pages of Western Europe,
# and uses the package from there alone:
#   - every file a release holds is there (PROGRAM: the tools' file names
#     that this build installs), each binary stripped and naming its debug
#     file, which only the symbols package holds, with the debug information
#     and the checksum that the binary's link expects;
#   - every file that the package's README, the examples' README, the
#     protocol document and the CHANGELOG link to or name is in the package;
#   - the version of the package's name is that of the CHANGELOG's first
#     section, which is dated;
#   - THIRD-PARTY-NOTICES.txt names, for each binary, every part of
#     others' code that the binary's link map shows, and what it quotes
#     from this machine's copyright files and licences stands in them;
#   - no file of the package holds the build folder's path (the import
#     library's members were once named after it);
#   - windows: every binary's version resource, read through the Windows
#     API under Wine, holds that version and the binary's own description
#     (the build's list of them), file name and type;
#   - windows: the sample host builds from examples/ with the package's
#     header as C and as C++ (warnings as errors), a host linked against
#     lib/pbxdriver.lib runs, and the sample host runs under Wine against
#     the package's own pbx_simulator.exe with the package's scenario;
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
  suffix=zip; module=pbxdriver.dll; check_module=pbxdriver-check.dll; objdump=i686-w64-mingw32-objdump
else
  suffix=tar.gz; module=libpbxdriver.so; check_module=libpbxdriver-check.so; objdump=objdump
fi
package=$base.$suffix
symbols=$base-symbols.$suffix
[ -f "$package" ] || fail "no package $package"
[ -f "$symbols" ] || fail "no symbols package $symbols"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/Hotel Čakovec"
mkdir -p "$folder/symbols"
(cd "$folder" && cmake -E tar xf "$package") || fail "cannot unpack $package"
(cd "$folder/symbols" && cmake -E tar xf "$symbols") || fail "cannot unpack $symbols"
name=$(basename "$base")
top=$folder/$name
[ -d "$top" ] || fail "the package has no folder $name"
# The symbols package has the same top folder, to be unpacked over the
# package; here apart, to tell what each holds.
debug=$folder/symbols/$name
[ -d "$debug/bin" ] || fail "the symbols package has no folder $name/bin"

for f in bin/$module bin/$check_module include/pbxdriver.h include/pbxdriver_texts.h examples/sample_host.c examples/README.md \
         README.md CHANGELOG.md LICENSE.txt THIRD-PARTY-NOTICES.txt docs/protocol.md docs/protocol-vectors.json \
         scenarios/hotel_day.scn scenarios/sample.scn; do
  [ -f "$top/$f" ] || fail "the package lacks $f"
done
if [ "$platform" = windows ]; then
  for f in lib/pbxdriver.def lib/pbxdriver.lib; do [ -f "$top/$f" ] || fail "the package lacks $f"; done
fi
strays=$(cd "$top" && find . -name '*.debug')
[ -z "$strays" ] || fail "debug files in the package, not in the symbols package: $strays"
# The integrators' README, not the source tree's: it names no build folder
# or tool script of the tree.
if grep -n -E 'build/(linux|windows|release)|tools/(setup|test|demo)\.sh|cmake --preset' "$top/README.md"; then
  fail "the package's README speaks of the source tree"
fi

for binary in $module $check_module $programs; do
  file=$top/bin/$binary
  [ -f "$file" ] || fail "the package lacks bin/$binary"
  [ -f "$debug/bin/$binary.debug" ] || fail "the symbols package lacks bin/$binary.debug"
  $objdump -h "$file" | grep -q '\.gnu_debuglink' || fail "bin/$binary does not name its debug file"
  if $objdump -h "$file" | grep -q '\.debug_info'; then fail "bin/$binary is not stripped"; fi
  $objdump -h "$debug/bin/$binary.debug" | grep -q '\.debug_info' || fail "bin/$binary.debug holds no debug information"
  python3 "$here/check-debuglink.py" "$file" "$debug/bin/$binary.debug" || fail "bin/$binary's link to its debug file"
done
python3 "$here/check-links.py" "$top" README.md examples/README.md docs/protocol.md || fail "a link of the package's documents"
python3 "$here/check-links.py" --spans "$top" CHANGELOG.md || fail "a link or file name of the CHANGELOG"
# The notices name, for each binary, every part of others' code that its
# link map shows the linker put in.
python3 "$here/check-notices.py" "$top/THIRD-PARTY-NOTICES.txt" "$build/maps" $module $check_module $programs ||
  fail "THIRD-PARTY-NOTICES.txt and what the binaries hold"
# The texts it quotes from this machine's copyright files and licences, as
# those files have them.
python3 "$here/check-quotes.py" "$platform" "$top/THIRD-PARTY-NOTICES.txt" ||
  fail "a quote of THIRD-PARTY-NOTICES.txt"

# One version: the package's name, the CHANGELOG's first section (dated).
version=$(echo "$name" | sed -n 's/^pbxdriver-\([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\)-.*/\1/p')
[ -n "$version" ] || fail "no version in the package's name $name"
first=$(grep -m1 '^## ' "$top/CHANGELOG.md")
echo "$first" | grep -Eq "^## $version - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" ||
  fail "the CHANGELOG's first section is \"$first\", not \"## $version - YYYY-MM-DD\""
echo "version $version: the package's name and the CHANGELOG's first section ($first)"

# The source tree's path (and so the build folder's) in no file of the package.
# dlltool writes a path into its members' names with every other character
# than a letter or digit as "_".
mangled=$(printf '%s' "$root" | tr -c 'A-Za-z0-9' '_')
for path in "$root" "$mangled"; do
  held=$(grep -rlaF "$path" "$top")
  [ -z "$held" ] || fail "files of the package hold the path $path: $held"
done
echo "package $(basename "$package"): $(cd "$top" && find . -type f | wc -l) files, binaries stripped; symbols apart"

if [ "$platform" = windows ]; then
  [ -n "${PBX_WINE_RUN:-}" ] || fail "PBX_WINE_RUN is not set"
  strict="-Wall -Wextra -Werror -pedantic"
  # Every binary of bin/ with its version resource as the build meant it.
  i686-w64-mingw32-gcc -std=c99 $strict -O2 "$root/tests/version/version_test.c" -o "$work/version_test.exe" -lversion ||
    fail "the version reader does not build"
  set -- "$version"
  for binary in $(cd "$top/bin" && ls); do
    description=$(awk -F '\t' -v f="$binary" '$1 == f { print $2 }' "$build/version-resources.txt")
    [ -n "$description" ] || fail "bin/$binary is none of the build's binaries with a version resource"
    set -- "$@" "$binary" "$description"
  done
  expected=$(echo $module $check_module $programs | wc -w)
  [ $# -eq $((expected * 2 + 1)) ] || fail "$(( ($# - 1) / 2 )) binaries in bin/, not the $expected of the release"
  (cd "$top/bin" && "$PBX_WINE_RUN" "$PBX_WINE_PREFIX" "$work/version_test.exe" "$@") || fail "a version resource"
  (cd "$top/examples" &&
   i686-w64-mingw32-gcc -std=c99 $strict -O2 -I../include sample_host.c -o ../bin/sample_host.exe -lws2_32 -lshell32) ||
    fail "the sample host does not build from the package as C"
  (cd "$top/examples" &&
   i686-w64-mingw32-g++ -x c++ -std=c++17 $strict -O2 -I../include -c sample_host.c -o "$work/sample_host_cxx.o") ||
    fail "the sample host does not build from the package as C++"
  # A host linked against the import library: Run is found at load time.
  cat >"$work/linked.c" <<'SOURCE'
#define PBXDRIVER_DECLARE_RUN
#include "pbxdriver.h"
#include <stdio.h>
int main(void)
{
    int32_t result = Run(NULL);
    printf("Run(NULL): %d\n", (int)result);
    return result == PBX_RUN_REFUSED ? 0 : 1;
}
SOURCE
  i686-w64-mingw32-gcc -std=c99 $strict -I"$top/include" "$work/linked.c" "$top/lib/pbxdriver.lib" \
    -o "$top/bin/linked_host.exe" || fail "a host does not link against lib/pbxdriver.lib"
  "$PBX_WINE_RUN" "$PBX_WINE_PREFIX" "$top/bin/linked_host.exe" || fail "the linked host did not run"
  cat >"$work/simulator.sh" <<SCRIPT
#!/bin/sh
exec "$PBX_WINE_RUN" "$PBX_WINE_PREFIX" "$top/bin/pbx_simulator.exe" "\$@"
SCRIPT
  chmod +x "$work/simulator.sh"
  sh "$root/tests/sample/run-sample.sh" "$PBX_WINE_RUN" "$PBX_WINE_PREFIX" \
    "$work/simulator.sh" "$top/bin/sample_host.exe" "$work/run" "$top/scenarios/sample.scn"
  exit $?
fi

sh "$root/tests/exports/check-exports.sh" elf "$top/bin/$module" || fail "the module's exports"
sh "$root/tests/exports/check-exports.sh" elf "$top/bin/$check_module" || fail "the checking module's exports"
for p in pbx_host pbx_simulator; do [ -x "$top/bin/$p" ] || fail "the package lacks bin/$p"; done
cd "$work" || exit 1
"$top/bin/pbx_host" --db hotel.db check-in 101 Ivana Horvat hrvatski || fail "check-in at the front desk"
"$top/bin/pbx_simulator" --port 0 --port-file port.txt --scenario "$top/scenarios/sample.scn" --state state.json \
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
