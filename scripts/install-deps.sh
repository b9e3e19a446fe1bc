#!/usr/bin/env bash
# Installs, from Debian's packages, what the project needs on a fresh Debian 12
# machine. Safe to run again.
#
# Usage: scripts/install-deps.sh [GROUP...]
#   run      building and running clicker and clicker-service (the default)
#   windows  cross-building clicker.exe for Windows
#   package  making the .deb packages and the Windows zip, and checking them
#   fuzz     the libFuzzer targets of fuzz/ (clang and its runtimes)
#   test     everything the tests need, which is all of the above and more
set -euo pipefail

# Building and running: compilers, the libraries both programs link, and the
# tools scripts/run.sh uses (ip, ss).
run=(
  build-essential cmake pkg-config git ca-certificates openssl iproute2
  libcurl4-openssl-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libqrcodegencpp-dev
  libhiredis-dev zlib1g-dev
  libx11-dev libxtst-dev
)
# clicker.exe: mingw-w64, and what scripts/windows/deps.sh builds the Windows
# libraries from (Debian source packages, GoogleTest's sources).
windows=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev libgtest-dev libgmock-dev
)
# Packages: CPack's dependency scan (dpkg-shlibdeps, file) and the checks.
package=(
  dpkg-dev file lintian systemd
)
# clang with libFuzzer and the sanitizer runtimes.
fuzz=(
  clang-16 libclang-rt-16-dev
)
test=(
  libgtest-dev libgmock-dev
  # X server, QR decoder, real proxies and servers, terminal
  xvfb xauth x11-utils zbar-tools libzbar-dev tinyproxy dante-server tmux util-linux
  redis-server redis-sentinel haproxy
  # network faults in the tests: packets dropped between namespaces
  nftables
  # clicker.exe's tests under Wine
  wine wine64
  # the benchmarks run by hand (bench/)
  strace python3
  # the phone page in a real browser
  chromium nodejs
)

[ $# -gt 0 ] || set -- run
packages=("${run[@]}")
for group in "$@"; do
  case $group in
    run) ;;
    windows) packages+=("${windows[@]}") ;;
    package) packages+=("${package[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    test) packages+=("${windows[@]}" "${package[@]}" "${fuzz[@]}" "${test[@]}") ;;
    *) echo "install-deps.sh: unknown group \"$group\" (run, windows, package, fuzz, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests install their npm packages with npm. Node.js packages that
# come from NodeSource carry npm inside; Debian's own nodejs needs the npm
# package beside it.
if [[ " $* " == *" test "* ]] && ! command -v npm >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
