#!/bin/sh
# One short, repeatable run of a fuzz target, as the test suite runs it:
#   short-run.sh TARGET SEEDS DICT RUNS ARTIFACTS
# The seeds are read only; inputs found on the way go to a temporary folder
# that is removed afterwards, so every run starts from the same corpus. An
# input that fails is kept in ARTIFACTS and run once more with the target's
# own output shown (the run itself silences it), so that the log says why.
set -eu
target=$1 seeds=$2 dict=$3 runs=$4 artifacts=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/found" "$work/failed" "$artifacts"
# Stack traces with file and line, from whichever symbolizer is installed.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

status=0
"$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -close_fd_mask=3 \
  -dict="$dict" -artifact_prefix="$work/failed/" "$work/found" "$seeds" || status=$?
for input in "$work"/failed/*; do
  [ -e "$input" ] || continue
  kept=$artifacts/$(basename "$input")
  cp "$input" "$kept"
  echo "== failing input kept as $kept; run again:"
  "$target" "$kept" || true
done
exit "$status"
