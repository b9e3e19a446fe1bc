#!/usr/bin/env bash
# The client's cost per command, by hand (not a test): from the service's
# sending of a command's frame to the client's first write of the injected
# key to the X server, and the system calls per command (key to key), for each given clicker binary and
# for a minimal client of the benchmark's own that only reads and presses.
# Every client runs under strace (which slows each call alike), in a network
# namespace of its own (the built-in address must be http://127.0.0.1:8080)
# with an X server of its own.
#
# Usage (as root): bench/client_command.sh [COUNT] CLICKER_BINARY...
# e.g. bench/client_command.sh 200 /tmp/before/build/client/clicker build/client/clicker
# With CLICKER_BENCH_KEEP=DIR the traces are kept there (1.trace, 2.trace...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
count=200
if [[ ${1:-} =~ ^[0-9]+$ ]]; then count=$1; shift; fi
if [[ -z ${CLICKER_BENCH_INSIDE:-} ]]; then
  exec unshare -n env CLICKER_BENCH_INSIDE=1 "$0" "$count" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/minimal" "$here/client_command/minimal.c" -lX11 -lXtst
ip link set lo up
Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb; rm -rf "$work"' EXIT
while [[ ! -s $work/display ]]; do sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

run() {  # NAME COMMAND...
  local name=$1; shift
  python3 "$here/client_command/service.py" "$count" 0.02 "$work/sends" >"$work/service.out" &
  local service=$!
  until grep -q ready "$work/service.out" 2>/dev/null; do sleep 0.05; done
  strace -f -ttt -o "$work/trace" \
    "$@" </dev/null >/dev/null 2>&1 || true
  wait "$service" || true
  printf '%-40s ' "$name"
  python3 "$here/client_command/measure.py" "$work/trace" "$work/sends"
  if [[ -n ${CLICKER_BENCH_KEEP:-} ]]; then cp "$work/trace" "$CLICKER_BENCH_KEEP/$((++kept)).trace"; fi
}

kept=0
run "minimal (read, press)" "$work/minimal"
for binary in "$@"; do run "$binary" "$binary"; done
