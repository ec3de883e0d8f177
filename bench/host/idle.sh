#!/usr/bin/env bash
# The reference host's own CPU time while it is connected to an idle
# exchange: the simulator with nothing to say, the host polling through the
# driver. Prints the share of one core over the measured span.
#   bench/host/idle.sh [SECONDS] [BUILD_BIN]    (defaults: 60, build/linux/bin)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
bin=${2:-build/linux/bin}
work=$(mktemp -d)
host= sim=
trap 'kill $host $sim 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

echo "sleep $((seconds + 60))" >"$work/idle.scn"
"$bin/pbx_simulator" --port 0 --port-file "$work/port" --quiet --scenario "$work/idle.scn" >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
"$bin/pbx_host" --db "$work/hotel.db" run --tcp "127.0.0.1:$(cat "$work/port")" --driver "$bin/libpbxdriver.so" \
  --quiet >"$work/host.log" 2>&1 &
host=$!
sleep 3  # connected, the first keep-alive answered
cpu_ns() { cat /proc/$host/task/*/schedstat | awk '{ sum += $1 } END { print sum }'; }  # every thread
start=$(cpu_ns); t0=$(date +%s%N)
sleep "$seconds"
end=$(cpu_ns); t1=$(date +%s%N)
awk -v c=$((end - start)) -v t=$((t1 - t0)) 'BEGIN { printf "host CPU while idle: %.3f %% of a core (%.1f ms in %.1f s)\n", 100 * c / t, c / 1e6, t / 1e9 }'
