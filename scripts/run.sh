#!/usr/bin/env bash
# Builds the pairing service and the client, starts the service and runs the
# client against it in the foreground. When the client ends, the service is
# asked to stop (SIGTERM) and waited for. The client is built for this
# machine's address on its local network, so that a phone on that network can
# open the page the QR code names; without one, for 127.0.0.1.
#
# Usage: scripts/run.sh [--port N]
#   The port defaults to CLICKER_PORT, else 8080. If something already listens
#   there, run.sh says what and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${CLICKER_PORT:-8080}
while [ $# -gt 0 ]; do
  case $1 in
    --port) [ $# -ge 2 ] || { echo "run.sh: --port needs a value" >&2; exit 2; }; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument \"$1\" (usage: scripts/run.sh [--port N])" >&2; exit 2 ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run.sh: the port must be a number from 1 to 65535, not \"$port\"" >&2
  exit 2
fi

"$PWD/scripts/install-deps.sh" run

# What listens on TCP port $1, one line per socket ("" when nothing does).
listeners() { ss -Htlnp "sport = :$1" 2>/dev/null || true; }

port_taken() {
  echo "run.sh: port $port is already in use, so clicker-service cannot listen there:" >&2
  echo "$1" | sed 's/^/  /' >&2
  echo "Stop what listens there (an earlier scripts/run.sh, perhaps), or choose another port:" \
    "scripts/run.sh --port N (or CLICKER_PORT=N)." >&2
  exit 1
}

taken=$(listeners "$port")
[ -z "$taken" ] || port_taken "$taken"

# The source address of the default route (nothing is sent), else the first
# global IPv4 address, else loopback. Without a route, ip fails: that only
# means the next choice, so its status must not end the script (pipefail).
address=$( (ip -4 route get 192.0.2.1 2>/dev/null || true) | sed -n 's/.* src \([0-9.]*\).*/\1/p' | head -n1)
[ -n "$address" ] || address=$( (ip -4 -o addr show scope global 2>/dev/null || true) |
  awk '{print $4}' | cut -d/ -f1 | head -n1)
[ -n "$address" ] || address=127.0.0.1

build="build-run"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DPAIRING_SERVICE_URL="http://$address:$port" >/dev/null
cmake --build "$build" -j "$(nproc)" --target clicker clicker-service

log="$build/clicker-service.log"
: >"$log"
# In a session of its own: a Ctrl-C in the terminal reaches the client alone,
# and the service then gets the one SIGTERM below (a second signal would cut
# its graceful stop short).
setsid "$build/service/clicker-service" --listen "0.0.0.0:$port" 2>>"$log" </dev/null &
service=$!

# Asks the service to stop and gives it a few seconds to tell the phones and
# close; only a service that does not end by then is killed.
stop_service() {
  kill -TERM "$service" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$service" 2>/dev/null; then
    echo "run.sh: clicker-service did not stop within 5 s of SIGTERM; killing it" >&2
    kill -KILL "$service" 2>/dev/null || true
  fi
  wait "$service" 2>/dev/null || true
}
trap stop_service EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait until the service says it listens, or has ended. Something else may
# have taken the port since the check above, so the listener must be the
# process started here.
started=
for _ in $(seq 100); do
  if ! kill -0 "$service" 2>/dev/null; then
    taken=$(listeners "$port")
    [ -z "$taken" ] || port_taken "$taken"
    echo "run.sh: clicker-service did not start; the end of $log:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  if grep -q ' listening ' "$log" && [[ $(listeners "$port") == *"pid=$service,"* ]]; then
    started=1
    break
  fi
  sleep 0.1
done
if [ -z "$started" ]; then
  echo "run.sh: clicker-service does not listen on port $port after 10 s; the end of $log:" >&2
  tail -n 5 "$log" >&2
  exit 1
fi
echo "clicker-service listens on port $port (log: $log); phones open http://$address:$port/slide/..." >&2

# Not exec: the service is stopped once the client has ended.
status=0
./"$build"/client/clicker || status=$?
exit "$status"
