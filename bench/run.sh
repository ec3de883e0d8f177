#!/bin/sh
# Configures, builds and runs the XML benchmark twice and prints both tables:
# first as the modules are built (bench-i686: g++ -m32, the linux preset's
# flags, no SSE2 paths, Debian's i386 libraries), then natively (bench:
# 64-bit, with the SSE2 paths). Arguments go to both runs ("messages": the
# message workload only).
set -e
cd "$(dirname "$0")/.."
for preset in bench-i686 bench; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 4 >/dev/null
done
echo "=== i686, as the modules are built (build/bench-i686/bin/xml_bench)"
build/bench-i686/bin/xml_bench "$@"
echo
echo "=== native (build/bench/bin/xml_bench)"
exec build/bench/bin/xml_bench "$@"
