#!/bin/sh
# Builds the Linux i686 preset and prints the years-scale benchmark of the
# reference host (building the large database takes a minute or two; give
# --folder to keep it for the next run). Arguments go to years_bench, e.g.
#   bench/years/run.sh --folder /var/tmp/years --host before=OLD/build/linux/bin/pbx_host --host after=build/linux/bin/pbx_host
#   bench/years/run.sh --rooms 20 --calls 10000 --lines 50000 --catchup 2000   # a small run
set -e
cd "$(dirname "$0")/../.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target years_bench >/dev/null
exec build/linux/bin/years_bench "$@"
