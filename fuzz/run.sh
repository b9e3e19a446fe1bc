#!/usr/bin/env bash
# Fuzzes the decoders for longer than the test suite does, by hand:
#   fuzz/run.sh [SECONDS] [NAME...]
# SECONDS per target (default 300); NAME among token payload text url frames
# qrsegments hub service_http ws_frame (default all). Builds the targets with
# clang in build-fuzz. Inputs found are kept in build-fuzz/fuzz/found/NAME
# and reused by the next run; an input that fails is written to
# build-fuzz/fuzz/artifacts/NAME/ and the script ends with an error. Replay
# one with: build-fuzz/fuzz/fuzz_NAME FILE
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-300}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(token payload text url frames qrsegments hub service_http ws_frame)

"$root/scripts/install-deps.sh" fuzz
build=$root/build-fuzz
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCLICKER_FUZZ=ON -DCLICKER_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

# Stack traces with file and line, from whichever symbolizer is installed.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

for name in "${names[@]}"; do
  found=$build/fuzz/found/$name
  artifacts=$build/fuzz/artifacts/$name
  mkdir -p "$found" "$artifacts"
  echo "== $name for ${seconds}s"
  nice "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -close_fd_mask=3 -print_final_stats=1 -dict="$root/fuzz/$name.dict" \
    -artifact_prefix="$artifacts/" "$found" "$root/fuzz/corpus/$name"
done
