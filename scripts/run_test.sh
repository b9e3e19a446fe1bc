#!/usr/bin/env bash
# Test of scripts/run.sh's refusals, which come before it builds anything: a
# port something else listens on (here a clicker-service on a port the
# system chose), and a port that is no port.
#
# Usage: run_test.sh CLICKER_SERVICE   (the built service)
set -euo pipefail
service_bin=$1
run=$(dirname "$0")/run.sh
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }

# The log exists before the service does: the background start opens it only
# once it runs, and sed below must not find it missing.
: >"$work/service.log"
"$service_bin" --listen 127.0.0.1:0 2>>"$work/service.log" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* listening .*port=\([0-9]*\).*/\1/p' "$work/service.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the service does not say where it listens"

# run.sh [ARGS...] with its expected exit status and a text its error names.
expect_refusal() {
  local status=$1 text=$2
  shift 2
  local code=0
  "$run" "$@" >"$work/out" 2>"$work/err" || code=$?
  [ "$code" -eq "$status" ] || { cat "$work/err" >&2; fail "run.sh $* ended with $code, not $status"; }
  grep -F -- "$text" "$work/err" >/dev/null || { cat "$work/err" >&2; fail "run.sh $*: no \"$text\""; }
  echo "run.sh $*: $(head -n1 "$work/err")"
}
expect_refusal 1 "port $port is already in use" --port "$port"
expect_refusal 1 "pid=$service," --port "$port"
CLICKER_PORT=$port expect_refusal 1 "port $port is already in use"
expect_refusal 2 "not \"0\"" --port 0
expect_refusal 2 "unknown argument" --bogus

kill -0 "$service" || fail "the service that held the port has ended"

# On a machine with no route out (here a network namespace of its own, which
# needs root), the client is built for loopback: cmake, stood in for by a
# script that records its arguments and fails, must be asked for 127.0.0.1.
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  mkdir "$work/bin"
  printf '#!/bin/sh\necho "$@" >>%s/cmake-args\nexit 3\n' "$work" >"$work/bin/cmake"
  chmod +x "$work/bin/cmake"
  code=0
  PATH=$work/bin:$PATH unshare --net "$run" --port 18080 >"$work/out" 2>"$work/err" || code=$?
  [ "$code" -eq 3 ] || { cat "$work/err" >&2; fail "run.sh with no route ended with $code before its build"; }
  grep -F -- "-DPAIRING_SERVICE_URL=http://127.0.0.1:18080" "$work/cmake-args" >/dev/null ||
    fail "run.sh with no route did not build for 127.0.0.1: $(cat "$work/cmake-args")"
  echo "run.sh with no route: builds for http://127.0.0.1:18080"
else
  echo "run.sh with no route: not checked (needs root for a network namespace)"
fi
