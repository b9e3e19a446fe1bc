#!/usr/bin/env bash
# Builds, for the Windows target, the libraries that clicker.exe and its tests
# link, from Debian's own sources of the versions installed on this machine:
#   - zlib: Debian's libz-mingw-w64-dev, as it is;
#   - nghttp2 (library only) and libcurl (Schannel for TLS, zlib, nghttp2),
#     from their Debian source packages, static;
#   - Nayuki's QR code generator, from the source package qr-code-generator;
#   - GoogleTest, from the sources that libgtest-dev installs;
#   - Boost and nlohmann-json, header-only: an include folder that links just
#     their headers (the host's /usr/include holds Linux's C library headers,
#     which must not be seen by the cross-compiler).
#
# Usage: deps.sh DEPS_DIR
#
# Each library goes to DEPS_DIR/NAME-VERSION and is used as it is once its
# ".done" stamp exists, so a rebuild redoes nothing. Source packages are
# fetched through a private apt set-up under DEPS_DIR/apt (its own deb-src
# list, package lists and cache): the machine's apt configuration is neither
# read for sources nor changed. At the end DEPS_DIR/cache.cmake holds the
# cache entries that let the Windows build find all of it (cmake -C).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DEPS_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
deps=$(cd "$1" && pwd)
toolchain=$root/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32
jobs=${CLICKER_JOBS:-2}

log() { echo "-- windows deps: $*"; }

# The Debian source version behind an installed binary package.
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

# --- private apt set-up for source packages ---------------------------------

apt_dir=$deps/apt
apt_ready=
apt_private() {
  apt-get -q \
    -o Dir::Etc::sourcelist="$apt_dir/sources.list" \
    -o Dir::Etc::sourceparts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    -o APT::Sandbox::User=root \
    "$@"
}
apt_prepare() {
  [ -z "$apt_ready" ] || return 0
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $codename-security main
EOF
  log "apt-get update (private source lists)"
  apt_private update >/dev/null
  apt_ready=1
}

# fetch_source PACKAGE VERSION DEST: unpacks Debian's source package, its
# patches applied, into DEST, and writes which version it took to
# source-version beside DEST. When the installed version is no longer in the
# archive (a newer point release replaced it), the newest one is taken. When
# the mirror lacks a file of the packaging, the upstream tarball of the
# source package is taken alone (apt checks it against the signed index all
# the same), and source-version says so.
fetch_source() {
  local pkg=$1 version=$2 dest=$3 tmp dir
  apt_prepare
  tmp=$(mktemp -d "$deps/fetch.XXXXXX")
  log "apt-get source $pkg=$version"
  if (cd "$tmp" && apt_private source "$pkg=$version" >/dev/null 2>"$tmp/err"); then
    :
  elif (cd "$tmp" && apt_private source "$pkg" >/dev/null 2>>"$tmp/err"); then
    log "$pkg $version is not in the archive any more; took the newest"
  else
    log "$pkg: the full source package cannot be fetched; taking its upstream tarball"
    sed 's/^/   /' "$tmp/err" >&2
    rm -rf "$tmp" && tmp=$(mktemp -d "$deps/fetch.XXXXXX")
    (cd "$tmp" && apt_private source --tar-only "$pkg=$version" >/dev/null &&
      tar xf ./*.orig.tar.*)
    dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
    echo "$version (upstream tarball only)" >"$(dirname "$dest")/source-version"
    rm -rf "$dest" && mv "$dir" "$dest" && rm -rf "$tmp"
    return
  fi
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  dpkg-parsechangelog -l "$dir/debian/changelog" -S Version >"$(dirname "$dest")/source-version"
  rm -rf "$dest" && mv "$dir" "$dest" && rm -rf "$tmp"
}

# cmake_target SRC BUILD PREFIX ARGS...: configures, builds and installs a
# CMake project for Windows.
cmake_target() {
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 &&
    cmake --install "$build" >>"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; return 1; }
}

# --- the libraries ------------------------------------------------------------

zlib_lib=/usr/$triple/lib/libz.a
zlib_include=/usr/$triple/include
[ -f "$zlib_lib" ] || { echo "missing $zlib_lib: install libz-mingw-w64-dev" >&2; exit 1; }

nghttp2_version=$(source_version libnghttp2-14)
nghttp2=$deps/nghttp2-$nghttp2_version
if [ ! -f "$nghttp2/.done" ]; then
  log "nghttp2 $nghttp2_version"
  rm -rf "$nghttp2" && mkdir -p "$nghttp2"
  fetch_source nghttp2 "$nghttp2_version" "$nghttp2/src"
  cmake_target "$nghttp2/src" "$nghttp2/build" "$nghttp2" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF
  rm -rf "$nghttp2/src" "$nghttp2/build"
  touch "$nghttp2/.done"
fi

curl_version=$(source_version libcurl4-openssl-dev)
curl=$deps/curl-$curl_version
if [ ! -f "$curl/.done" ]; then
  log "curl $curl_version (Schannel, zlib, nghttp2)"
  rm -rf "$curl" && mkdir -p "$curl"
  fetch_source curl "$curl_version" "$curl/src"
  cmake_target "$curl/src" "$curl/build" "$curl" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_INSTALL_DOCS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" \
    -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$zlib_include" -DZLIB_LIBRARY="$zlib_lib" \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
  rm -rf "$curl/src" "$curl/build"
  touch "$curl/.done"
fi

qr_version=$(source_version libqrcodegencpp-dev)
qr=$deps/qrcodegen-$qr_version
if [ ! -f "$qr/.done" ]; then
  log "qrcodegen $qr_version"
  rm -rf "$qr" && mkdir -p "$qr/include/qrcodegen" "$qr/lib"
  fetch_source qr-code-generator "$qr_version" "$qr/src"
  $triple-g++-posix -std=c++11 -O2 -Wall -c "$qr/src/cpp/qrcodegen.cpp" -o "$qr/qrcodegen.o"
  $triple-ar rcs "$qr/lib/libqrcodegencpp.a" "$qr/qrcodegen.o"
  cp "$qr/src/cpp/qrcodegen.hpp" "$qr/include/qrcodegen/"
  rm -rf "$qr/src" "$qr/qrcodegen.o"
  touch "$qr/.done"
fi

gtest_version=$(source_version libgtest-dev)
gtest=$deps/googletest-$gtest_version
if [ ! -f "$gtest/.done" ]; then
  log "googletest $gtest_version"
  rm -rf "$gtest" && mkdir -p "$gtest"
  cmake_target /usr/src/googletest "$gtest/build" "$gtest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  rm -rf "$gtest/build"
  touch "$gtest/.done"
fi

# Header-only libraries: links to just their folders, and the JSON library's
# CMake package files, which find its headers relative to where they lie.
headers=$deps/headers-boost$(source_version libboost1.81-dev)-json$(source_version nlohmann-json3-dev)
if [ ! -f "$headers/.done" ]; then
  log "header-only libraries"
  rm -rf "$headers" && mkdir -p "$headers/include" "$headers/share/cmake"
  ln -s /usr/include/boost "$headers/include/boost"
  ln -s /usr/include/nlohmann "$headers/include/nlohmann"
  cp -r /usr/share/cmake/nlohmann_json "$headers/share/cmake/"
  touch "$headers/.done"
fi

cat >"$deps/cache.cmake" <<EOF
# Written by scripts/windows/deps.sh: where the Windows build finds the
# libraries built for it.
set(CMAKE_FIND_ROOT_PATH "$nghttp2;$curl;$qr;$gtest;$headers" CACHE STRING "")
set(ZLIB_LIBRARY "$zlib_lib" CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR "$zlib_include" CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
EOF
log "ready: $deps/cache.cmake"
