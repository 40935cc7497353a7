#!/usr/bin/env bash
# Keeps the Windows build from rotting between Windows builds: a syntax check
# with the mingw-w64 cross compiler of every source file of src/ that goes
# into it (all but the *_linux.cpp files), with the project's warnings as
# errors.
#
#   scripts/check-windows.sh [file.cpp ...]
#
# The headers of OpenSSL, libssh, libcurl and duktape come from the folder
# of cross-built libraries (scripts/windows-deps.sh): $VANTREL_WINDOWS_DEPS_DIR,
# else the newest complete one under $VANTREL_WINDOWS_DEPS (default
# /var/cache/vantrel/windows-deps). Boost and CLI11 are header-only and come
# from the system, as in that folder. Without that folder (or with one that
# lacks a library), the files that need one of those libraries are skipped
# and named, never passed; any other missing header fails.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null; then
  echo "check-windows: $compiler not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

deps=${VANTREL_WINDOWS_DEPS_DIR:-}
if [ -z "$deps" ]; then
  stamp=$(ls -t "${VANTREL_WINDOWS_DEPS:-/var/cache/vantrel/windows-deps}"/*/.complete 2>/dev/null | head -n 1 || true)
  [ -n "$stamp" ] && deps=$(dirname "$stamp")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The header-only libraries' own trees, not the system's whole include
# folder, at a fixed place so ccache recognises the same command next time.
headers=build/check-windows/include
mkdir -p "$headers"
ln -sfn /usr/include/boost "$headers/boost"
ln -sfn /usr/include/CLI "$headers/CLI"
include=(-isystem "$headers")
if [ -n "$deps" ]; then
  include+=(-isystem "$deps/include" -isystem "$deps/share/duktape")
  echo "check-windows: library headers from $deps"
else
  echo "check-windows: no cross-built libraries (scripts/windows-deps.sh builds them):" \
    "files that need OpenSSL, libssh, libcurl or duktape are skipped"
fi

# The project's warnings, as cmake/warnings.cmake lists them, and the
# definitions the build gives every file for Windows.
mapfile -t warnings < <(sed -n '/^set(VANTREL_WARNINGS/,/)/p' cmake/warnings.cmake | sed 's/#.*//' | grep -o -- '-W[^ )]*')
flags=(-std=c++20 -fsyntax-only "${warnings[@]}"
  -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN
  -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED
  '-DVANTREL_VERSION="check"' '-DVANTREL_BUILD_SERVER_URL=""'
  -Isrc "${include[@]}")

# A file checked before with the same headers and flags is answered from
# ccache, so a second run takes seconds.
launcher=$(command -v ccache || true)

# check FILE: writes its verdict (ok, skip, FAIL) and what the compiler said
# to a report of its own, so parallel checks never mix their lines.
check() {
  local file=$1 out missing verdict
  if out=$($launcher "$compiler" "${flags[@]}" "$file" 2>&1); then
    verdict=ok
  else
    verdict=FAIL
    missing=$(sed -n 's/.*fatal error: \(.*\): No such file or directory.*/\1/p' <<<"$out" | head -n 1)
    # Only a header of the cross-built libraries may be missing.
    if [[ $missing =~ ^(openssl|libssh|curl)/|^duktape\.h$ ]]; then
      verdict=skip
      out="      needs <$missing>"
    fi
  fi
  {
    printf '%-5s %s\n' "$verdict" "$file"
    [ "$verdict" = ok ] || printf '%s\n' "$out"
  } >"$work/reports/$(tr / _ <<<"$file")"
}

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src -name '*.cpp' ! -name '*_linux.cpp' | sort)
fi

mkdir "$work/reports"
flags_text=$(printf '%q ' "${flags[@]}")
export -f check
export compiler work flags_text launcher
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" bash -c 'eval "flags=($flags_text)"; check "$1"' check

count() { cat "$work"/reports/* | grep -c "^$1 " || true; }
for file in "${files[@]}"; do
  cat "$work/reports/$(tr / _ <<<"$file")"
done
echo "check-windows: $(count ok) ok, $(count skip) skipped, $(count FAIL) failed of ${#files[@]}"
[ "$(count ok)" -eq $((${#files[@]} - $(count skip))) ]
