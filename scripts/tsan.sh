#!/usr/bin/env bash
# Builds every test under ThreadSanitizer ("tsan" preset, build/tsan) and runs
# them; arguments go to ctest (for example -R Launcher). Not part of
# scripts/test.sh: the instrumented suite runs several times slower.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan "$@"
