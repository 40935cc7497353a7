#!/usr/bin/env bash
# Cross-builds the libraries of the Windows client (x86_64-w64-mingw32, POSIX
# threads, static) from the Debian source packages of this release, once per
# machine, and prints the folder that holds them (include/, lib/, licenses/,
# share/duktape/).
#
#   scripts/windows-deps.sh
#
# The folder lives outside the checkout, under $VANTREL_WINDOWS_DEPS (default
# /var/cache/vantrel/windows-deps), named by a key over the pinned versions and
# checksums, this recipe and the cross compiler: a later run with the same key
# reuses it. A stamp written last marks it complete; a half-built one is built
# again. duktape's source is unpacked for the program's build to compile.
# Boost, CLI11 and toml++ are used header-only from the system's headers (only
# their own header trees are linked in); zlib is Debian's mingw-w64 build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/debian-source.sh"

host=x86_64-w64-mingw32
jobs=2

# Debian source package, version of the release's main suite, SHA-256 of its
# .dsc, its upstream tarball and that tarball's SHA-256. The .dsc lists the
# checksums of the other files, which dpkg-source checks when unpacking.
pins=(
  "openssl 3.0.20-1~deb12u2 a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d openssl_3.0.20.orig.tar.gz c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f"
  "libssh 0.10.6-0+deb12u2 4e798a40fd3a97317683b818f28a41a6e9658a66da7375c40fe0d45f0168c755 libssh_0.10.6.orig.tar.xz 1861d498f5b6f1741b6abc73e608478491edcf9c9d4b6630eef6e74596de9dc1"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4 curl_7.88.1.orig.tar.gz cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"
  "duktape 2.7.0-2 929e540895cf8711c922fccc9b2e6cb4c6cf07ccff7ceea1fdf673f82002f726 duktape_2.7.0.orig.tar.xz 90f8d2fa8b5567c6899830ddef2c03f3c27960b11aca222fa17aa7ac613c2890"
)

# Debian packages whose files go into the program as they are.
system_packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev libboost1.81-dev libcli11-dev
  libtomlplusplus-dev)

for tool in "$host-gcc-posix" dpkg-source cmake ninja; do
  command -v "$tool" >/dev/null || { echo "windows-deps: $tool not found (scripts/install-deps.sh windows installs it)" >&2; exit 1; }
done

system_versions() {
  local p
  for p in "${system_packages[@]}"; do
    echo "$p $(dpkg-query -W -f='${Version}' "$p")"
  done
}

key=$( { printf '%s\n' "${pins[@]}"; system_versions; cat "$0" "$here/lib/debian-source.sh" "$here/../cmake/mingw-w64.cmake"; } \
  | sha256sum | cut -c1-16)
root=${VANTREL_WINDOWS_DEPS:-/var/cache/vantrel/windows-deps}
deps=$root/$key
if ! mkdir -p "$root" 2>/dev/null; then
  sudo mkdir -p "$root"
  sudo chown "$(id -u):$(id -g)" "$root"
fi

# One builder at a time per key; a second caller waits and then finds it done.
exec 9>"$deps.lock"
flock 9
if [ -e "$deps/.complete" ]; then
  echo "$deps"
  exit 0
fi

rm -rf "$deps" "$deps.work"
work=$deps.work
mkdir -p "$work/downloads" "$deps/include" "$deps/lib" "$deps/licenses"
log() { echo "windows-deps: $*" >&2; }

# run LOG COMMAND...: the command's output goes to LOG; its tail is shown if it fails.
run() {
  local out=$work/$1
  shift
  if ! "$@" >"$out" 2>&1; then
    log "failed: $*"
    tail -n 40 "$out" >&2
    exit 1
  fi
}

# Fetches, checks and unpacks one pinned package into $work/<package>.
unpack() {
  local pin package version dsc_sum orig orig_sum
  for pin in "${pins[@]}"; do
    read -r package version dsc_sum orig orig_sum <<<"$pin"
    [ "$package" = "$1" ] && break
  done
  local dsc="${package}_${version}.dsc"
  log "$package $version: fetching the source"
  debian_source_fetch "$work/downloads" "$package"
  if [ ! -e "$work/downloads/$dsc" ]; then
    log "$package: the main suite no longer has $version ($(cd "$work/downloads" && ls "${package}"_*.dsc)); update the pins"
    exit 1
  fi
  debian_source_verify "$work/downloads" "$dsc_sum" "$dsc" "$orig_sum" "$orig"
  debian_source_unpack "$work/downloads" "$dsc" "$work/$package"
}

# Licence texts: the upstream files and Debian's copyright record.
license() {
  local name=$1 src=$2
  shift 2
  mkdir -p "$deps/licenses/$name"
  local f
  for f in "$@"; do
    cp "$src/$f" "$deps/licenses/$name/"
  done
}

cmake_cross() {
  local name=$1
  shift
  run "$name-configure.log" cmake -S "$work/$name" -B "$work/$name-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" -DVANTREL_WINDOWS_DEPS_DIR="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  run "$name-build.log" cmake --build "$work/$name-build" -j "$jobs"
  run "$name-install.log" cmake --install "$work/$name-build"
}

start=$SECONDS

unpack openssl
log "openssl: building"
(
  cd "$work/openssl"
  run openssl-configure.log ./Configure mingw64 --cross-compile-prefix="$host-" CC=gcc-posix CXX=g++-posix \
    --prefix="$deps" --libdir=lib no-shared no-tests
  run openssl-build.log make -j "$jobs" build_libs
  run openssl-install.log make install_dev
)
license openssl "$work/openssl" LICENSE.txt debian/copyright

unpack libssh
log "libssh: building"
cmake_cross libssh -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_PCAP=OFF -DWITH_SFTP=OFF -DWITH_EXAMPLES=OFF \
  -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DOPENSSL_USE_STATIC_LIBS=ON
license libssh "$work/libssh" COPYING BSD debian/copyright

# HTTP and HTTPS only, on OpenSSL as on Linux. No CA file or folder is built
# in: the program asks for Windows' own root store (CURLSSLOPT_NATIVE_CA).
# SSPI makes Negotiate (Kerberos) and NTLM answer a proxy as the logged-on
# user. curl's CURL_WINDOWS_SSPI switch exists only beside Schannel, so the
# setting it stands for is given itself; secur32.dll is loaded at run time.
unpack curl
log "curl: building"
cmake_cross curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_SCHANNEL=OFF -DUSE_WINDOWS_SSPI=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
grep -q '^#define USE_WINDOWS_SSPI 1' "$work/curl-build/lib/curl_config.h" || { log "curl: built without SSPI"; exit 1; }
license curl "$work/curl" COPYING debian/copyright

# The PAC engine: its distributed source (one C file and its headers, as
# duktape-dev ships them on Linux), compiled by the program's build with the
# same settings on both platforms (cmake/duktape.cmake).
unpack duktape
mkdir -p "$deps/share/duktape"
cp "$work/duktape/src/duktape.c" "$work/duktape/src/duktape.h" "$work/duktape/src/duk_config.h" "$deps/share/duktape/"
license duktape "$work/duktape" LICENSE.txt AUTHORS.rst debian/copyright

# Header-only libraries: their own trees, not the system's whole include folder.
ln -s /usr/include/boost "$deps/include/boost"
ln -s /usr/include/CLI "$deps/include/CLI"
ln -s /usr/include/toml++ "$deps/include/toml++"
mkdir -p "$deps/licenses/boost" "$deps/licenses/cli11" "$deps/licenses/tomlplusplus" "$deps/licenses/zlib" \
  "$deps/licenses/mingw-w64" "$deps/licenses/gcc-runtime"
cp /usr/share/doc/libboost1.81-dev/copyright "$deps/licenses/boost/"
cp /usr/share/doc/libcli11-dev/copyright "$deps/licenses/cli11/"
cp /usr/share/doc/libtomlplusplus-dev/copyright "$deps/licenses/tomlplusplus/"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$deps/licenses/zlib/"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$deps/licenses/mingw-w64/"
cp /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/common-licenses/GPL-3 "$deps/licenses/gcc-runtime/"

{ printf '%s\n' "${pins[@]}" | cut -d' ' -f1,2; system_versions; } >"$deps/versions.txt"
rm -rf "$work"
touch "$deps/.complete"
log "built in $((SECONDS - start)) s"
echo "$deps"
