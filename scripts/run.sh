#!/usr/bin/env bash
# Builds the client and runs it against the pairing service built into it.
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh"
cmake -S . -B build-run -DBUILD_TESTING=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target clicker
exec ./build-run/client/clicker
