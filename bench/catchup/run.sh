#!/bin/sh
# Builds the Linux i686 preset and prints the catch-up benchmark of the
# reference host (a few minutes). Arguments go to catchup_bench, e.g.
#   bench/catchup/run.sh --rounds 3 --host before=OLD/build/linux/bin/pbx_host --host after=build/linux/bin/pbx_host
set -e
cd "$(dirname "$0")/../.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target catchup_bench >/dev/null
exec build/linux/bin/catchup_bench "$@"
