#!/usr/bin/env bash
# Installs, from Debian's packages, everything that building and testing the
# project needs on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libqrcodegencpp-dev
  libx11-dev libxtst-dev
  # tests: X server, QR decoder, real proxies, terminal
  xvfb xauth x11-utils zbar-tools libzbar-dev tinyproxy dante-server tmux iproute2 util-linux
  # the benchmarks run by hand (bench/)
  strace python3
  # the Windows build and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
  # the phone page in a real browser
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests install their npm packages with npm. Node.js packages that
# come from NodeSource carry npm inside; Debian's own nodejs needs the npm
# package beside it.
if ! command -v npm >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
