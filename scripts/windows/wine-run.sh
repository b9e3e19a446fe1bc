#!/usr/bin/env bash
# Runs one Windows program under Wine: the emulator through which CMake and
# ctest run the cross-compiled executables (test discovery included).
#
# Usage: wine-run.sh PROGRAM.exe [ARGS...], inside scripts/windows/wine-session.sh,
# which provides the X server and the Wine prefix. A Windows program that
# waits for a display or a window that never comes would hang for good, so
# every run is cut after CLICKER_WINE_TIMEOUT seconds (default 240).
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "wine-run.sh: no Wine session; run through scripts/windows/wine-session.sh" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
exec timeout -k 10 "${CLICKER_WINE_TIMEOUT:-240}" wine "$@"
