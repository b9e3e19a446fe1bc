#!/bin/sh
# The benchmark: builds clicker-service and the load generator (in build-bench/
# unless BUILD names another build folder), installs the Node.js relay's package,
# and prints a table comparing them on loopback: one clicker-service, the
# relay, and two clicker-service instances sharing sessions through a
# redis-server of their own. Run by hand, never by the tests; it takes a few
# minutes and all the cores it may run on (taskset -c 0,1 bench/run.sh gives
# it two, as on a small machine: the service then has two I/O threads and
# two load generators share the cores with it).
#   bench/run.sh
# Settings (environment): SESSIONS (9900), ROUNDS (1: each target once, in
# turn), LATENCY_RATE (1000 commands/s), LATENCY_SECONDS (8), STEP_SECONDS (3),
# GENERATORS (load generator processes: a third of the cores, 2 to 6),
# TARGETS (the targets to drive, comma-separated; all by default:
# clicker-service,node ws relay,clicker-service x2 redis). The services take
# their options from the environment too: CLICKER_SERVICE_THREADS=1 runs
# clicker-service on one I/O thread instead of one per core.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$root/build-bench}

launcher=
if command -v ccache >/dev/null; then launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache; fi
if [ -f "$build/CMakeCache.txt" ]; then
  cmake "$build" -DCLICKER_BENCH=ON >/dev/null  # an existing build keeps its settings
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCLICKER_BENCH=ON $launcher >/dev/null
fi
cmake --build "$build" -j2 --target clicker-service clicker-bench-loadgen

modules=$build/bench-modules
if [ ! -d "$modules/node_modules/ws" ]; then
  mkdir -p "$modules"
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Each paired session holds two descriptors in the target and two in the
# load generators: the most this machine allows.
ulimit -n "$(ulimit -Hn)"
BENCH_MODULES=$modules exec node "$here/bench.mjs" \
  "$build/service/clicker-service" "$build/bench/clicker-bench-loadgen"
