#!/usr/bin/env bash
# Keeps the Windows sources compiling: a syntax check of every *_windows.cpp
# with the mingw-w64 cross compiler. Their includes are kept light (no Boost),
# so only the project's own headers are needed.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null; then
  echo "check-windows: $compiler not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

status=0
while IFS= read -r -d '' file; do
  if "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE -Isrc "$file"; then
    echo "ok    $file"
  else
    echo "FAIL  $file" >&2
    status=1
  fi
done < <(find src devcloud -name '*_windows.cpp' -print0 | sort -z)
exit $status
