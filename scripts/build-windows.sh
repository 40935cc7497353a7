#!/usr/bin/env bash
# Builds the Windows program (one static .exe) on a Debian 12 machine: installs
# the cross tools, builds the libraries once (scripts/windows-deps.sh keeps them
# in a cache outside the checkout), then configures the "windows" preset with
# the given arguments and builds it into build/windows.
#
#   scripts/build-windows.sh [cmake configure args...]
#   scripts/build-windows.sh -DKELVO_SERVER_URL=https://service.example.com
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh windows
deps=$(bash scripts/windows-deps.sh)
cmake --preset windows -DVANTREL_WINDOWS_DEPS_DIR="$deps" "$@"
cmake --build --preset windows
echo "build/windows/src/client/vantrel-connect.exe"
