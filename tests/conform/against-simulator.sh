#!/usr/bin/env bash
# Runs a conformance kit command against pbx_simulator playing the traffic
# scenario, with the simulator's port in place of the word PORT; passes
# when the kit passes every check (exit status 0).
# Usage: against-simulator.sh SIMULATOR TRAFFIC.scn WORKDIR KIT-COMMAND...
set -euo pipefail
simulator=$1 traffic=$2 work=$3
shift 3
rm -rf "$work" && mkdir -p "$work"
"$simulator" --port 0 --port-file "$work/port" --quiet --scenario "$traffic" > "$work/sim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
command=()
for word in "$@"; do command+=("${word//PORT/$port}"); done
status=0
"${command[@]}" > "$work/kit.out" 2>&1 || status=$?
cat "$work/kit.out"
[ "$status" -eq 0 ] || { echo "the kit's exit status: $status"; exit 1; }
