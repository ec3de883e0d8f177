#!/bin/sh
# check-header.sh CC CXX [windows]  compiles a host's translation unit
# around include/pbxdriver.h and include/pbxdriver_texts.h with -Wall -Wextra -pedantic -Werror in every
# language version of C (C89, C99, C11, C17) and C++ (C++98 to C++20):
# alone, with Run declared on request, beside a host's own Run and, for
# Windows, with <winsock2.h> and <windows.h> before and after it. A layout
# check that fails must stop the compilation in every version.
set -u
cc=$1
cxx=$2
target=${3:-linux}
here=$(cd "$(dirname "$0")" && pwd)
include=$here/../../include
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/header_host.c" "$work/host.c"
cp "$here/header_host.c" "$work/host.cpp"

variants="PLAIN DECLARE_RUN OWN_RUN"
if [ "$target" = windows ]; then
  variants="$variants WINSOCK_FIRST WINSOCK_AFTER WINDOWS_FIRST WINSOCK_FIRST,DECLARE_RUN WINSOCK_AFTER,OWN_RUN"
fi
flags="-Wall -Wextra -pedantic -Werror -fsyntax-only -I$include"
# One line a compilation: expected outcome (ok: compiles, fails: must not),
# language version, macros. Run four at a time.
for lang in c89 c99 c11 c17 c++98 c++11 c++14 c++17 c++20; do
  for variant in $variants; do echo "ok $lang $variant"; done
  echo "fails $lang FALSE_CHECK"
done >"$work/cases"
export cc cxx flags work
xargs -P 4 -L 1 sh -c '
  expect=$1 lang=$2 variant=$3
  case $lang in c++*) compiler=$cxx; file=$work/host.cpp ;; *) compiler=$cc; file=$work/host.c ;; esac
  defines=$(printf "%s" "$variant" | tr "," "\n" | sed "s/^/-D/" | tr "\n" " ")
  if out=$($compiler -std=$lang $flags $defines "$file" 2>&1); then result=ok; else result=fails; fi
  if [ "$result" != "$expect" ]; then
    if [ "$expect" = ok ]; then
      { echo "FAIL: -std=$lang $variant"; printf "%s\n" "$out" | head -20; } >"$work/failed.$lang.$variant"
    else
      echo "FAIL: -std=$lang: a failing layout check compiled" >"$work/failed.$lang.$variant"
    fi
  fi
' sh <"$work/cases"
checked=$(wc -l <"$work/cases")
failed=0
for f in "$work"/failed.*; do
  [ -f "$f" ] || continue
  cat "$f"
  failed=$((failed + 1))
done
echo "$checked compilations with $(basename "$cc") and $(basename "$cxx"), $failed failed"
[ "$failed" -eq 0 ]
