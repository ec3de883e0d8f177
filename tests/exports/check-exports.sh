#!/bin/sh
# check-exports.sh elf|pe LIBRARY  fails unless LIBRARY exports Run and
# nothing else, and (for the DLL) needs no DLL outside Windows itself and
# imports no function that makes or steers threads (the driver creates
# none), nor a thread-local slot that it would not give back.
set -eu
kind=$1
lib=$2
case "$kind" in
  elf)
    names=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
    ;;
  pe)
    dump=$(i686-w64-mingw32-objdump -p "$lib")
    # The names in the export table: the lines after "[Ordinal/Name Pointer] Table".
    names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\)$/\1/p' | sort -u)
    dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $dlls; do
      case "$dll" in
        kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll|api-ms-win-*) ;;
        *) echo "FAIL: $lib needs $dll"; exit 1 ;;
      esac
    done
    echo "imports: $(echo $dlls)"
    # The imported functions: the lines of the import tables after "Hint/Ord".
    functions=$(printf '%s\n' "$dump" | sed -n '/Hint\/Ord/,/^$/p' |
                sed -n 's/^[[:space:]]*[0-9a-f]\{1,\}[[:space:]]\{1,\}[0-9]\{1,\}[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort -u)
    if [ -z "$functions" ]; then echo "FAIL: no imported functions found in $lib"; exit 1; fi
    for f in $functions; do
      case "$f" in
        CreateThread|CreateRemoteThread*|ExitThread|TerminateThread|SuspendThread|ResumeThread|\
        GetThreadContext|SetThreadContext|SetThreadPriority|GetThreadPriority|\
        SetProcessAffinityMask|_beginthread|_beginthreadex|_endthread|_endthreadex|pthread_*)
          echo "FAIL: $lib imports the thread function $f"; exit 1 ;;
      esac
    done
    if printf '%s\n' "$functions" | grep -qx TlsAlloc && ! printf '%s\n' "$functions" | grep -qx TlsFree; then
      echo "FAIL: $lib takes a thread-local slot (TlsAlloc) and never gives it back (no TlsFree)"; exit 1
    fi
    echo "imported functions: $(printf '%s\n' "$functions" | wc -l), none that makes or steers threads"
    ;;
  *) echo "usage: $0 elf|pe LIBRARY"; exit 2 ;;
esac
if [ "$names" != "Run" ]; then
  echo "FAIL: $lib exports:"
  printf '%s\n' "$names"
  exit 1
fi
echo "exports: Run"
