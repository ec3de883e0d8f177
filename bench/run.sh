#!/bin/sh
# Configures, builds and runs the XML benchmark; prints its table.
set -e
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench
exec build/bench/bin/xml_bench "$@"
