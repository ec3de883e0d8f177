#!/bin/sh
# win32-threads.sh COMPILER ARGS...  compiles or links with the mingw-w64
# compiler of the win32 thread model instead of COMPILER (the posix one that
# the rest of the Windows build uses). The driver module is built this way:
# the posix model's thread library takes a thread-local slot at load that it
# never gives back, so every unload of the module would lose one.
compiler=$1
shift
dir=$(dirname "$compiler")
case $(basename "$compiler") in
  *g++*|*c++*) exec "$dir/i686-w64-mingw32-g++-win32" "$@" ;;
  *) exec "$dir/i686-w64-mingw32-gcc-win32" "$@" ;;
esac
