#!/usr/bin/env bash
# Runs a command with a Wine session ready for Windows test programs:
#   - a network namespace of its own (as root), with only the loopback
#     interface: the tests of clicker.exe need its built-in port, which is
#     then free whatever else runs on the machine;
#   - an X server of its own (Xvfb on a free display, found with -displayfd),
#     since Wine needs one for anything that touches windows or the desktop;
#   - a Wine prefix under BUILD_DIR/wine, made once and kept (making one takes
#     about 10 s), with Wine's virtual desktop switched on: without a window
#     manager, every window that closes would otherwise hold things up ~2 s;
#   - one wineserver for that prefix, kept up for the whole command.
# Afterwards the wineserver of this prefix (and only it) and the X server (by
# its process id) are stopped, whatever the command did.
#
# Usage: wine-session.sh BUILD_DIR COMMAND [ARGS...]
# The command sees WINEPREFIX, DISPLAY and WINEDEBUG; scripts/windows/wine-run.sh
# runs each Windows program inside such a session.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR COMMAND [ARGS...]" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift

if [ -z "${CLICKER_WINE_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export CLICKER_WINE_NETNS=1
    exec unshare --net -- "$0" "$build" "$@"
  fi
  echo "wine-session.sh: no network namespace of its own (needs root); on the machine's network" >&2
elif [ "$CLICKER_WINE_NETNS" = 1 ]; then
  ip link set lo up
fi

export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko

xvfb_pid=
tmp=$(mktemp -d)
stop() {
  if [ -d "$WINEPREFIX" ]; then timeout 30 wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Xvfb writes its display number to the given descriptor once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$tmp/display")

if [ ! -f "$WINEPREFIX/.clicker-ready" ]; then
  rm -rf "$WINEPREFIX"
  timeout 180 wineboot -i
  # Every window on one virtual desktop, which closes windows at once.
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
  timeout 60 wineserver -w
  touch "$WINEPREFIX/.clicker-ready"
fi
# One wineserver for the whole session instead of one per program, and Wine's
# own background programs (services, the desktop) started now, with their
# output going nowhere: started by a test program instead, they would inherit
# its standard output, and whoever reads that would wait for them to end.
timeout 30 wineserver -p
timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1

"$@"
