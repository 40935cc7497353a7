#!/usr/bin/env bash
# Fuzzes the keystore reader with libFuzzer (clang) for a while.
#   tests/ghostunnel/fuzz/run.sh [seconds] [build folder with make_seeds]
# The corpus grows in build/fuzz-keystore/corpus; crashes land beside it.
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${1:-180}
build=${2:-build/default}
out=build/fuzz-keystore
mkdir -p "$out/corpus"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/ghostunnel/fuzz/keystore_fuzz.cpp \
  src/ghostunnel/keystore.cpp src/ghostunnel/javakeystore.cpp src/ghostunnel/certificate.cpp \
  -lssl -lcrypto -o "$out/keystore_fuzz"

if [ -x "$build/tests/ghostunnel/ghostunnel_fuzz_seeds" ]; then
  "$build/tests/ghostunnel/ghostunnel_fuzz_seeds" "$out/seeds"
fi
cd "$out"
./keystore_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 corpus $( [ -d seeds ] && echo seeds )
