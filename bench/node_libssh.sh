#!/usr/bin/env bash
# Builds the same libssh as the system's (0.10.6) with 64 KiB socket reads, for
# the dev cloud's node in benchmarks only.
#
# Stock libssh reads its socket 4 KiB at a time, with a poll before each read.
# A node built on it spends most of its time on those calls and caps every
# stack behind it at the same rate, whichever client serves the session. The
# cloud's real nodes run OpenSSH, which reads in large pieces; this build lets
# the dev node stand in for one. Tests and the demo keep the system libssh.
#
#   bench/node_libssh.sh [out-dir]      (default build/node-libssh; prints the lib folder)
set -euo pipefail
out=$(realpath -m "${1:-build/node-libssh}")
version=0.10.6
sha256=1861d498f5b6f1741b6abc73e608478491edcf9c9d4b6630eef6e74596de9dc1
tarball="libssh_${version}.orig.tar.xz"

# The source comes through apt's own source support (the main suite).
. "$(dirname "$0")/../scripts/lib/debian-source.sh"

if [ ! -e "$out/lib/libssh.so.4" ]; then
  mkdir -p "$out"
  if [ ! -e "$out/$tarball" ]; then
    debian_source_fetch "$out" libssh
  fi
  debian_source_verify "$out" "$sha256" "$tarball"
  rm -rf "$out/src" "$out/build"
  mkdir -p "$out/src"
  tar -xf "$out/$tarball" -C "$out/src" --strip-components=1
  cmake -S "$out/src" -B "$out/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-DMAX_BUF_SIZE=65536" -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF -DWITH_ZLIB=OFF \
    -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF >"$out/cmake.log"
  cmake --build "$out/build" --target ssh >"$out/build.log"
  mkdir -p "$out/lib"
  cp -P "$out"/build/lib/libssh.so* "$out/lib/"
fi
echo "$out/lib"
