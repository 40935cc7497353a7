#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and one under AddressSanitizer + UndefinedBehaviorSanitizer; runs
# every fuzz target briefly over its seed corpus; then builds the Windows
# program and runs its tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset tests"
  ctest --preset "$preset"
done

echo "== fuzz targets"
bash scripts/fuzz.sh 15

echo "== windows build"
bash scripts/build-windows.sh
echo "== windows tests under wine"
ctest --preset wine
