#!/usr/bin/env bash
# Makes what users and operators install, in OUT_DIR (default dist/):
#   clicker_VERSION_amd64.deb          the client, for Debian and Ubuntu PCs
#   clicker-service_VERSION_amd64.deb  the pairing service with its systemd unit
#   clicker-VERSION-windows.zip        clicker.exe and 使用说明.txt
# Both clients are built for SERVICE_URL, the pairing service they talk to:
# scheme, host and port only, e.g. https://clicker.example.org. The .deb
# packages are checked with lintian.
#
# Usage: scripts/package.sh SERVICE_URL [OUT_DIR]
#   SERVICE_URL may also come from CLICKER_SERVICE_URL.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

url=${1:-${CLICKER_SERVICE_URL:-}}
out=${2:-dist}
if [ -z "$url" ]; then
  echo "usage: scripts/package.sh SERVICE_URL [OUT_DIR]   (e.g. https://clicker.example.org)" >&2
  exit 2
fi
if ! [[ $url =~ ^https?://[^/?#[:space:]]+$ ]]; then
  echo "package.sh: SERVICE_URL is scheme, host and port only, like https://clicker.example.org" \
    "or http://192.168.1.10:8080; not \"$url\"" >&2
  exit 2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${CLICKER_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh" run windows package

echo "== Debian packages"
build=$root/build-package
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DCLICKER_WERROR=ON \
  -DPAIRING_SERVICE_URL="$url" >/dev/null
cmake --build "$build" -j "$jobs" --target clicker clicker-service
(cd "$build" && cpack -G DEB -B "$out" >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
debs=("$out/clicker_${version}_amd64.deb" "$out/clicker-service_${version}_amd64.deb")
lintian --fail-on error "${debs[@]}"

echo "== Windows zip"
win=$root/build-package-win
# The Windows libraries take minutes to build; those of the test build
# (scripts/test.sh) are the same.
if [ ! -d "$win/deps" ] && [ -d "$root/build-win/deps" ]; then
  mkdir -p "$win"
  cp -a "$root/build-win/deps" "$win/deps"
fi
CLICKER_JOBS=$jobs "$root/scripts/build-windows.sh" "$win" -DPAIRING_SERVICE_URL="$url"
zip=$out/clicker-$version-windows.zip
cmake -DEXE="$win/client/clicker.exe" -DPAIRING_SERVICE_URL="$url" -DOUT="$zip" \
  -P "$root/cmake/windows-zip.cmake" >/dev/null

echo "made, for $url:"
ls -l "${debs[@]}" "$zip" | awk '{print "  " $NF " (" $5 " bytes)"}'
