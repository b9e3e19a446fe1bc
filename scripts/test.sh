#!/usr/bin/env bash
# Every test of the project, from a fresh Debian 12 machine: installs what is
# needed, builds, runs the suite, runs it again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each fuzz target of fuzz/ for a short fixed
# number of inputs (clang, libFuzzer), and builds the client for Windows and
# runs its tests there under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

"$root/scripts/install-deps.sh" test

build_and_test() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DBUILD_TESTING=ON -DCLICKER_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
}

echo "== build and test"
build_and_test "$root/build"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test "$root/build-asan" -DCLICKER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

echo "== fuzz targets, a short run each (fuzz/run.sh runs them for longer)"
cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCLICKER_FUZZ=ON -DCLICKER_WERROR=ON -DBUILD_TESTING=OFF
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz_targets
ctest --test-dir "$root/build-fuzz" --output-on-failure --no-tests=error -j "$jobs" -L fuzz

echo "== build for Windows and test under Wine"
CLICKER_JOBS=$jobs CLICKER_WINDOWS_TARGETS=all "$root/scripts/build-windows.sh" "$root/build-win"
"$root/scripts/windows/wine-session.sh" "$root/build-win" \
  ctest --test-dir "$root/build-win" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
