#!/bin/sh
# One short, repeatable run of a fuzz target, as the test suite runs it:
#   short-run.sh TARGET SEEDS DICT RUNS ARTIFACTS
# The seeds are read only; inputs found on the way go to a temporary folder
# that is removed afterwards, so every run starts from the same corpus. An
# input that fails is kept in ARTIFACTS.
set -eu
target=$1 seeds=$2 dict=$3 runs=$4 artifacts=$5
found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
mkdir -p "$artifacts"
"$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -close_fd_mask=3 \
  -dict="$dict" -artifact_prefix="$artifacts/" "$found" "$seeds"
