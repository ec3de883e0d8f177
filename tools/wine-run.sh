#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]  runs a Windows program under Wine
# wine-run.sh PREFIX --start | --stop    starts or stops the prefix's server
set -eu
prefix=$1
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY || true
case "${1:-}" in
  --start)
    # The server and the services that wineboot starts outlive this script:
    # they must not hold on to the test runner's output pipes.
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1 || true
    exit 0 ;;
  --stop)
    wineserver -k 2>/dev/null || true
    exit 0 ;;
esac
exec wine "$@"
