#!/usr/bin/env bash
# Sets up the machine, builds both targets and runs the driver against a
# scripted host: once as libpbxdriver.so on Linux, once as pbxdriver.dll
# under Wine. Prints the callbacks (operator lines among them) and the
# trace file of each run.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/setup.sh
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target pbx_demo
done

echo "=== Linux i686: build/linux/bin/libpbxdriver.so"
build/linux/bin/pbx_demo

echo
echo "=== Windows i686 under Wine: build/windows/bin/pbxdriver.dll"
prefix=build/windows/wineprefix
tools/wine-run.sh "$prefix" --start
status=0
tools/wine-run.sh "$prefix" build/windows/bin/pbx_demo.exe | tr -d '\r' || status=$?
tools/wine-run.sh "$prefix" --stop
exit "$status"
