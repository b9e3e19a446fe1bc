#!/usr/bin/env bash
# Builds clicker.exe for 64-bit Windows on this Debian machine:
# BUILD_DIR/client/clicker.exe, one self-contained file (no DLL beside it).
#
# Usage: scripts/build-windows.sh [BUILD_DIR [CMAKE_ARGS...]]
#   BUILD_DIR defaults to build-win; CMAKE_ARGS go to the configure step, e.g.
#   -DPAIRING_SERVICE_URL=https://clicker.example.org
# The libraries for Windows are built on the first run and kept under
# BUILD_DIR/deps (scripts/windows/deps.sh). CLICKER_WINDOWS_TARGETS names what
# to build (default: clicker; "all" builds the tests too).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-win}
[ $# -eq 0 ] || shift

"$root/scripts/install-deps.sh" windows
"$root/scripts/windows/deps.sh" "$build/deps"
cmake -S "$root" -B "$build" -C "$build/deps/cache.cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCLICKER_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "${CLICKER_JOBS:-2}" --target "${CLICKER_WINDOWS_TARGETS:-clicker}"
if [ "${CLICKER_WINDOWS_TARGETS:-clicker}" != all ]; then
  # The file users get carries no debug information: about 2 MB instead of 14.
  x86_64-w64-mingw32-strip "$build/client/clicker.exe"
  echo "built $build/client/clicker.exe"
fi
