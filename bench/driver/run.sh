#!/bin/sh
# Configures and builds the Linux i686 preset, then runs the end-to-end
# benchmark of the driver and prints its table (about two minutes: the
# scaling rows run up to a million messages). Arguments go to driver_bench:
# the number of messages a run (default 20000).
set -e
cd "$(dirname "$0")/../.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target driver_bench >/dev/null
exec build/linux/bin/driver_bench "$@"
