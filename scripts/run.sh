#!/usr/bin/env bash
# Builds the pairing service and the client, starts the service on port 8080
# and runs the client against it in the foreground. Ending the client ends
# the service. The client is built for this machine's address on its local
# network, so that a phone on that network can open the page the QR code
# names; without one, for 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh"

# The source address of the default route (nothing is sent), else the first
# global IPv4 address, else loopback.
address=$(ip -4 route get 192.0.2.1 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p' | head -n1)
[ -n "$address" ] || address=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -n1)
[ -n "$address" ] || address=127.0.0.1

build=build-run
cmake -S . -B "$build" -DPAIRING_SERVICE_URL="http://$address:8080" >/dev/null
cmake --build "$build" -j "$(nproc)" --target clicker clicker-service

log="$build/clicker-service.log"
"$build/service/clicker-service" --listen 0.0.0.0:8080 2>>"$log" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait until the service accepts connections (or has failed to start).
for _ in $(seq 100); do
  if ! kill -0 "$service" 2>/dev/null; then
    echo "clicker-service did not start; see $log:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done
echo "clicker-service listens on port 8080 (log: $log); phones open http://$address:8080/slide/..." >&2

./"$build"/client/clicker
