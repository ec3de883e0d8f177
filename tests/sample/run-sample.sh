#!/bin/sh
# run-sample.sh WINE_RUN PREFIX SIMULATOR SAMPLE_EXE WORK_DIR [SCENARIO]
# Runs the sample host (with the pbxdriver.dll beside it) under Wine against
# the exchange simulator over TCP on 127.0.0.1, and checks the outcome on
# both sides: the check-in reached the exchange with the guest's name and
# language, and the call record that the exchange sent back was
# acknowledged and stored by the sample in its calls file.
set -u
wine_run=$1
prefix=$2
simulator=$3
sample=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
scenario=${6:-$here/sample.scn}

if [ ! -x "$simulator" ]; then
  echo "no simulator at $simulator: build the linux preset first"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

"$simulator" --port 0 --port-file port.txt --scenario "$scenario" --state state.json \
  >simulator.out 2>&1 &
simulator_pid=$!
tries=0
while [ ! -s port.txt ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
if [ ! -s port.txt ]; then
  echo "FAIL: the simulator did not start"; cat simulator.out; kill $simulator_pid 2>/dev/null; exit 1
fi
port=$(cat port.txt)

# --once: the sample stops when the simulator, done with its scenario, hangs up.
# It runs on a terminal (script(1)'s pseudo-terminal, UTF-8 as this
# machine's), as an integrator starts it, so that its operator lines are
# written to a console.
quote() { printf "'%s'" "$1"; }
command="$(quote "$wine_run") $(quote "$prefix") $(quote "$sample") --exchange 127.0.0.1:$port --once --calls calls.txt"
LC_ALL=C.UTF-8 timeout 120 script -q -e -c "$command" /dev/null >sample.out 2>&1 </dev/null
sample_status=$?
wait $simulator_pid
simulator_status=$?

failed=0
if [ $sample_status -ne 0 ]; then echo "FAIL: the sample host ended with $sample_status"; failed=1; fi
if [ $simulator_status -ne 0 ]; then echo "FAIL: the simulator ended with $simulator_status"; failed=1; fi
if ! grep -q '"101": {"guest": "Ivana Horvat", "language": "HR"' state.json 2>/dev/null; then
  echo "FAIL: the exchange has no check-in of Ivana Horvat (HR) in 101"; failed=1
fi
if ! grep -q '"answer": "positive"' state.json 2>/dev/null; then
  echo "FAIL: the exchange's call record was not acknowledged"; failed=1
fi
# Extension, the dialled number without its leading 0, seconds, price.
if ! grep -q '^101 981234567 65 1.50 ' calls.txt 2>/dev/null; then
  echo "FAIL: the sample stored no call record of 101"; failed=1
fi
# The keep-alive line at the start ("\x8Aaljem keepAlive" in Windows-1250)
# reaches the UTF-8 terminal as "Šaljem keepAlive", not as its raw byte.
if ! grep -q 'Šaljem keepAlive' sample.out; then
  echo "FAIL: the operator's line \"Šaljem keepAlive\" did not reach the terminal in its code page"; failed=1
fi
if [ $failed -ne 0 ]; then
  echo "--- sample host"; cat sample.out
  echo "--- simulator"; cat simulator.out
  echo "--- state"; cat state.json 2>/dev/null
  echo "--- calls"; cat calls.txt 2>/dev/null
  exit 1
fi
echo "check-in reached the exchange; call record stored: $(cat calls.txt)"
