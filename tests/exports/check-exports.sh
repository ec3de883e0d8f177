#!/bin/sh
# check-exports.sh elf|pe LIBRARY  fails unless LIBRARY exports Run and
# nothing else, and (for the DLL) needs no DLL outside Windows itself.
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
    ;;
  *) echo "usage: $0 elf|pe LIBRARY"; exit 2 ;;
esac
if [ "$names" != "Run" ]; then
  echo "FAIL: $lib exports:"
  printf '%s\n' "$names"
  exit 1
fi
echo "exports: Run"
