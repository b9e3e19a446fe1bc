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
# Each library goes to DEPS_DIR/NAME-VERSION-RECIPE (RECIPE: a digest of the
# way it is built) and is used as it is once its ".done" stamp exists, so a
# rebuild redoes nothing; a folder's "source-version" file tells which source
# package version it was built from. Source packages are
# fetched through a private apt set-up under DEPS_DIR/apt (its own package
# lists and cache, and deb-src entries made from the `deb` entries of the
# machine's apt configuration, so that a local mirror serves them too): the
# machine's apt configuration is read, never changed. At the end DEPS_DIR/cache.cmake holds the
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
# The machine's own package sources (whatever mirror it uses), each `deb`
# entry turned into a `deb-src` one: one-line entries from sources.list and
# sources.list.d/*.list, deb822 stanzas from sources.list.d/*.sources.
apt_source_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f"
  done >"$apt_dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas are separated by blank lines; a stanza whose Types name `deb`
    # is kept with its Types set to deb-src, the others are left out.
    awk 'function flush() { if (binary) printf "%s\n", stanza; stanza = ""; binary = 0 }
         /^[[:space:]]*$/ { flush(); next }
         /^#/ { next }
         tolower($1) == "types:" {
           for (i = 2; i <= NF; i++) if ($i == "deb") binary = 1
           stanza = stanza "Types: deb-src\n"; next
         }
         { stanza = stanza $0 "\n" }
         END { flush() }' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  if ! grep -qs . "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.sources; then
    echo "deps.sh: no deb entry in the apt configuration to take sources from" >&2
    exit 1
  fi
}
apt_prepare() {
  [ -z "$apt_ready" ] || return 0
  rm -rf "$apt_dir/sources.list.d"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  apt_source_entries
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
# Each build_NAME DIR function fills DIR; DIR's name holds the library's
# version and a digest of the function, so that a change of version or of
# the way of building starts afresh.

zlib_lib=/usr/$triple/lib/libz.a
zlib_include=/usr/$triple/include
[ -f "$zlib_lib" ] || { echo "missing $zlib_lib: install libz-mingw-w64-dev" >&2; exit 1; }

build_nghttp2() {  # the library alone
  # clock_gettime exists in mingw-w64's winpthreads, but with it this version
  # of the library misses a function of its own on Windows; GetTickCount64
  # serves instead.
  cmake_target "$1/src" "$1/build" "$1" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=0
}

build_curl() {  # the library alone: HTTP(S) over Schannel, zlib, nghttp2
  cmake_target "$1/src" "$1/build" "$1" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_INSTALL_DOCS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" \
    -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$zlib_include" -DZLIB_LIBRARY="$zlib_lib" \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
}

build_qrcodegen() {  # its C++ file, laid out as Debian's libqrcodegencpp-dev
  mkdir -p "$1/include/qrcodegen" "$1/lib/pkgconfig"
  $triple-g++-posix -std=c++11 -O2 -Wall -c "$1/src/cpp/qrcodegen.cpp" -o "$1/qrcodegen.o"
  $triple-ar rcs "$1/lib/libqrcodegencpp.a" "$1/qrcodegen.o"
  cp "$1/src/cpp/qrcodegen.hpp" "$1/include/qrcodegen/"
  rm "$1/qrcodegen.o"
  cat >"$1/lib/pkgconfig/qrcodegencpp.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include/qrcodegen

Name: qrcodegencpp
Description: QR Code generator library - C++ version, for Windows
Version: ${2%%-*}
Libs: -L\${libdir} -lqrcodegencpp
Cflags: -I\${includedir}
EOF
}

build_googletest() {  # from the sources that libgtest-dev installs
  cmake_target /usr/src/googletest "$1/build" "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Header-only libraries: links to just their folders, and the JSON library's
# CMake package files, which find its headers relative to where they lie.
build_headers() {
  mkdir -p "$1/include" "$1/share/cmake"
  ln -s /usr/include/boost "$1/include/boost"
  ln -s /usr/include/nlohmann "$1/include/nlohmann"
  cp -r /usr/share/cmake/nlohmann_json "$1/share/cmake/"
}

# dir_for NAME VERSION: the folder for the library NAME at VERSION.
dir_for() {
  echo "$deps/$1-$2-$(declare -f "build_$1" | sha1sum | cut -c1-8)"
}

nghttp2_version=$(source_version libnghttp2-14)
curl_version=$(source_version libcurl4-openssl-dev)
qr_version=$(source_version libqrcodegencpp-dev)
gtest_version=$(source_version libgtest-dev)
nghttp2=$(dir_for nghttp2 "$nghttp2_version")
curl=$(dir_for curl "$curl_version")
qr=$(dir_for qrcodegen "$qr_version")
gtest=$(dir_for googletest "$gtest_version")
headers=$(dir_for headers "boost$(source_version libboost1.81-dev)-json$(source_version nlohmann-json3-dev)")

# build NAME DIR VERSION: builds NAME into DIR (its sources, if any, in
# DIR/src) unless that is done.
build() {
  local name=$1 dir=$2 version=$3 started=$SECONDS
  [ ! -f "$dir/.done" ] || return 0
  [ -d "$dir/src" ] || { rm -rf "$dir" && mkdir -p "$dir"; }
  log "building $name"
  "build_$name" "$dir" "$version"
  rm -rf "$dir/src" "$dir/build"
  touch "$dir/.done"
  log "$name built in $((SECONDS - started)) s"
}

# The sources first, one after the other (they share the private apt
# folder); then GoogleTest and the QR code generator are built beside
# nghttp2 and curl, whose configure steps keep a single core busy.
fetched() { [ -f "$1/.done" ] || [ -d "$1/src" ]; }
for spec in "nghttp2 $nghttp2 $nghttp2_version" "curl $curl $curl_version" \
  "qr-code-generator $qr $qr_version"; do
  read -r pkg dir version <<<"$spec"
  if ! fetched "$dir"; then
    rm -rf "$dir" && mkdir -p "$dir"
    fetch_source "$pkg" "$version" "$dir/src"
  fi
done
( build googletest "$gtest" "$gtest_version" && build qrcodegen "$qr" "$qr_version" ) &
side=$!
build nghttp2 "$nghttp2" "$nghttp2_version"
build curl "$curl" "$curl_version"
build headers "$headers" ""
wait "$side"

# Folders of other versions or ways of building, and what failed fetches
# left, are of no more use.
for current in "$nghttp2" "$curl" "$qr" "$gtest" "$headers"; do
  name=${current#"$deps"/}
  for old in "$deps/${name%%-*}"-*; do
    [ "$old" = "$current" ] || rm -rf "$old"
  done
done
rm -rf "$deps"/fetch.*

cat >"$deps/cache.cmake" <<EOF
# Written by scripts/windows/deps.sh: where the Windows build finds the
# libraries built for it.
set(CMAKE_FIND_ROOT_PATH "$nghttp2;$curl;$qr;$gtest;$headers" CACHE STRING "" FORCE)
set(ZLIB_LIBRARY "$zlib_lib" CACHE FILEPATH "" FORCE)
set(ZLIB_INCLUDE_DIR "$zlib_include" CACHE PATH "" FORCE)
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "" FORCE)
set(PKG_CONFIG_EXECUTABLE "$deps/pkg-config" CACHE FILEPATH "" FORCE)
EOF
# pkg-config that sees the packages built here, and none of the host's.
cat >"$deps/pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR="$qr/lib/pkgconfig:$curl/lib/pkgconfig:$nghttp2/lib/pkgconfig" exec pkg-config "\$@"
EOF
chmod +x "$deps/pkg-config"
log "ready: $deps/cache.cmake"
