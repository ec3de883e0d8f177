#!/usr/bin/env bash
# pbx_trace on the trace that the driver writes under the reference host,
# with pbx_simulator playing the exchange over hotel_night.scn: the reader
# must see the refused check-out, the repeated call and the outage, and its
# calls per extension must be those of the hotel's database.
#   host_night.sh BIN_DIR SCENARIO WORK_DIR
set -euo pipefail
bin=$1
scenario=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
export PBX_HOST_DB="$work/hotel.db"
rm -f "$bin"/*-TRSYS-7.trace

sim=""
host=""
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "host_night: $*" >&2
  for f in "$work"/*.log "$work"/*.txt; do echo "--- $f"; cat "$f"; done >&2
  exit 1
}
# Waits (at most $2 seconds) until the command succeeds.
await() {
  local n=0
  until eval "$1"; do
    n=$((n + 1))
    [ "$n" -gt $(( $2 * 20 )) ] && fail "gave up waiting for: $1"
    sleep 0.05
  done
}

"$bin/pbx_host" create
"$bin/pbx_host" check-in 101 Ivan Horvat hrvatski
"$bin/pbx_host" check-in 102 Ana "$(printf 'Kova\xc4\x8d')" talijanski
# A guest in 103 too: a call of a room the hotel does not know is not
# charged (it is listed as unbillable), and every call here is charged.
"$bin/pbx_host" check-in 103 Marko Babic
"$bin/pbx_host" check-out 102

"$bin/pbx_simulator" --port 0 --port-file "$work/port" --scenario "$scenario" --quiet >"$work/exchange.log" 2>&1 &
sim=$!
await '[ -s "$work/port" ]' 10
"$bin/pbx_host" run --tcp "127.0.0.1:$(cat "$work/port")" --driver "$bin/libpbxdriver.so" --name TRSYS --number 7 \
  --quiet >"$work/host.log" 2>&1 &
host=$!
await '! kill -0 "$sim" 2>/dev/null' 60
wait "$sim" || fail "the simulator ended with $?"
sim=""
kill -TERM "$host"
wait "$host" || true
host=""

traces=("$bin"/*-TRSYS-7.trace)
[ -e "${traces[0]}" ] || fail "no trace file"
"$bin/pbx_trace" "${traces[@]}" >"$work/events.txt"
"$bin/pbx_trace" --summary "${traces[@]}" >"$work/summary.txt"
"$bin/pbx_host" report >"$work/report.txt"

grep -q '!! RX ack #[0-9]* NEGATIVE 7:busy: the exchange refused TX checkOut #[0-9]* exten=102' "$work/events.txt" ||
  fail "no refused check-out"
grep -q '!! RX callInfo #[0-9]* repeats the event received .*: the hotel may charge this call twice' "$work/events.txt" ||
  fail "no repeated call"
grep -q 'LINK back up (Komunikacija je ponovo uspostavljena): down ' "$work/events.txt" || fail "no outage"
grep -q 'TX checkIn #[0-9]* exten=102 guestName="Ana Kovac" guestLang=IT' "$work/events.txt" || fail "no check-in of 102"
if grep -q 'never acknowledged' "$work/events.txt"; then fail "a message never acknowledged"; fi

# Calls, seconds and charges per room: the hotel's database and the trace
# agree, once the calls that the exchange sent again are taken out of the
# trace's figures: the host stores a repeat once, and counts it apart.
hotel=$(awk '/^Calls and charges per room/ {on = 1; next} on && NF == 0 {exit}
             on && $1 ~ /^[0-9]+$/ {gsub(",", ".", $4); print $1, $2, $3, $4}' "$work/report.txt")
awk '/ RX callInfo #[0-9]+ exten=/ {line = $0}
     /!! RX callInfo #[0-9]+ repeats/ {
       n = split(line, w, " "); e = ""; b = 0; p = 0
       for (i = 1; i <= n; ++i) {
         if (w[i] ~ /^exten=/) e = substr(w[i], 7)
         if (w[i] ~ /^billsec=/) b = substr(w[i], 9)
         if (w[i] ~ /^price=/) { p = substr(w[i], 7); gsub(",", ".", p) }
       }
       print e, b, p
     }' "$work/events.txt" >"$work/repeats.txt"
traced=$(awk 'FNR == NR {calls[$1] += 1; secs[$1] += $2; money[$1] += $3; next}
              /^Calls per extension/ {on = 1; next} on && NF == 0 {exit}
              on && $1 ~ /^[0-9]+$/ {printf "%s %d %d %.2f\n", $1, $2 - calls[$1], $3 - secs[$1], $4 - money[$1]}' \
         "$work/repeats.txt" "$work/summary.txt")
[ -s "$work/repeats.txt" ] || fail "the repeated call not found in the trace"
grep -q '^  call records  *1 not stored again' "$work/report.txt" || fail "the hotel did not count the repeat"
[ -n "$hotel" ] || fail "no calls in the hotel's report"
[ "$hotel" = "$traced" ] || fail "calls differ: hotel
$hotel
trace
$traced"
echo "calls per room, hotel and trace alike (repeats taken out of the trace's):"
echo "$hotel"
echo "repeats (extension, seconds, price):"
cat "$work/repeats.txt"
rm -f "${traces[@]}"
