#!/usr/bin/env bash
# Builds the request parsing fuzz target with clang and libFuzzer in
# build/fuzz-bridgeproxy and runs it for a while (default 180 s).
#
#   bash tests/bridgeproxy/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../../.."
SECONDS_TO_RUN=${1:-180}
BUILD=build/fuzz-bridgeproxy
command -v clang++ >/dev/null || { echo "clang is needed (bash scripts/install-deps.sh)" >&2; exit 1; }

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target bridgeproxy_request_fuzz

CORPUS="$BUILD/corpus"
mkdir -p "$CORPUS"
# Seeds: the request shapes the proxy meets.
printf 'GET http://example.test:8080/a?b=1 HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: gzip\r\n\r\n' > "$CORPUS/absolute"
printf 'GET /index.html HTTP/1.0\r\n\r\n' > "$CORPUS/origin"
printf 'CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\nearly' > "$CORPUS/connect"
printf 'POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n' > "$CORPUS/chunked"
printf 'PUT http://h/ HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody' > "$CORPUS/length"

"$BUILD/tests/bridgeproxy/fuzz/bridgeproxy_request_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 \
  -print_final_stats=1 "$CORPUS"
