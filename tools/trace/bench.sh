#!/usr/bin/env bash
# Measures pbx_trace on a large day: builds the linux preset's pbx_trace and
# pbx_trace_sample, writes a trace file of SIZE MiB (default 1024) into a
# temporary folder, prints the time and peak memory of --summary (and of the
# picture) over it, and removes the file again.
#   tools/trace/bench.sh [SIZE_MIB]
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-1024}
cmake --preset linux >/dev/null
cmake --build --preset linux --target pbx_trace pbx_trace_sample >/dev/null
bin=build/linux/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/20261223-PBX-1.trace"
"$bin/pbx_trace_sample" "$size" "$file"
# Wall time and peak resident memory of one run (GNU time, Debian's "time").
measure() {
  /usr/bin/time -f "%e s  peak RSS %M KiB  status %x" "$@" 2>&1 >/dev/null | sed "s|^|  ${*:2:1} |"
}
echo "pbx_trace over $(du -m "$file" | cut -f1) MiB:"
measure "$bin/pbx_trace" --summary "$file"
measure "$bin/pbx_trace" --svg "$work/day.svg" "$file"
measure "$bin/pbx_trace" --problems "$file"
