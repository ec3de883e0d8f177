#!/usr/bin/env bash
# A hotel day, end to end: sets up the machine, builds the driver, the
# reference host and the exchange simulator, and runs them together. The
# front desk checks guests in, books a wake-up call, switches
# do-not-disturb, moves a guest and checks one out; the exchange sends call
# records, room status and wake-up events, drops the link once and sends a
# burst of calls after the recovery. Ends with the operator console, the
# report from the hotel database and the trace file's path.
#
#   tools/demo.sh              the Linux module, host and simulator
#   tools/demo.sh --windows    pbxdriver.dll, pbx_host.exe and pbx_simulator.exe under Wine
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: tools/demo.sh [--windows]" >&2; exit 2 ;;
esac

./tools/setup.sh
if [ "$windows" -eq 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target pbxdriver pbx_host pbx_simulator >/dev/null
  bin=build/windows/bin
  # A prefix of its own, so that the demo and a test run do not share a
  # wineserver; the command line reaches Wine as UTF-8.
  wine=(tools/wine-run.sh build/windows/demo-wineprefix)
  export LC_ALL=C.UTF-8
  "${wine[@]}" --stop
  "${wine[@]}" --start
  host=("${wine[@]}" "$bin/pbx_host.exe")
  simulator=("${wine[@]}" "$bin/pbx_simulator.exe")
  stop=INT  # Ctrl+C for the Windows host
else
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target pbxdriver pbx_host pbx_simulator >/dev/null
  bin=build/linux/bin
  host=("$bin/pbx_host")
  simulator=("$bin/pbx_simulator")
  stop=TERM
fi

work=build/demo
rm -rf "$work"
mkdir -p "$work"
export PBX_HOST_DB="$work/hotel.db"
trace="$(cd "$bin" && pwd)/$(date +%Y%m%d)-DEMO-1.trace"
rm -f "$trace"

sim_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  if [ "$windows" -eq 1 ]; then "${wine[@]}" --stop; fi
}
trap cleanup EXIT

desk() {
  echo "front desk: pbx_host $*"
  "${host[@]}" "$@"
}

# Waits until the file holds the text (at most $3 seconds).
await() {
  local n=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" -gt $(( $3 * 20 )) ]; then echo "demo: gave up waiting for \"$2\" in $1" >&2; exit 1; fi
    sleep 0.05
  done
}

tomorrow=$(date -d tomorrow +%Y-%m-%d)
echo "=== Morning at the front desk"
desk create
desk check-in 101 $'\xc5\xa0ime' $'\xc4\x90uri\xc4\x87' hrvatski
desk check-in 102 $'\xc5\xbd'eljka $'\xc4\x8c'a$'\xc4\x8d'i$'\xc4\x87' hrvatski
desk check-in 103 $'\xc4\x90ur\xc4\x91'ica Kova$'\xc4\x8d'evi$'\xc4\x87' talijanski
desk wake-up 101 06:30 "$tomorrow"
desk dnd 102 on

echo
echo "=== The exchange and the host"
"${simulator[@]}" --port 0 --port-file "$work/port" --scenario tools/simulator/scenarios/hotel_day.scn \
  --state "$work/exchange.json" >"$work/exchange.log" 2>&1 &
sim_pid=$!
await "$work/port" . 5
port=$(cat "$work/port")
"${host[@]}" run --tcp "127.0.0.1:$port" --name DEMO --number 1 >"$work/host.log" 2>&1 &
host_pid=$!
tail -n +1 -f "$work/exchange.log" --pid "$sim_pid" &
tail_pid=$!

await "$work/exchange.log" "waiting for the front desk" 30
desk room-change 103 205
desk check-out 102

sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
wait "$tail_pid" 2>/dev/null || true
kill -"$stop" "$host_pid"
wait "$host_pid"
host_pid=""

echo
echo "=== Operator console"
"${host[@]}" console
echo
echo "=== Report"
"${host[@]}" report
echo
echo "=== The exchange's view of the hotel ($work/exchange.json)"
sed -n '/"extensions"/,/^  }/p' "$work/exchange.json"
echo
echo "Trace file: $trace"
echo "Hotel database: $work/hotel.db (host log $work/host.log, exchange log $work/exchange.log)"
exit "$sim_status"
