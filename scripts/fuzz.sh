#!/usr/bin/env bash
# Builds the libFuzzer targets ("fuzz" preset, clang) and runs each for a
# while over a scratch copy of its seed corpus, so the repository is never
# written. Any finding (crash, sanitizer report, leak, failed property,
# timeout, out of memory) fails the run; its input is kept in
# build/fuzz/findings/<target>/ to reproduce with `<binary> <input>`.
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#
# Without target names every target runs, one after another.
set -euo pipefail
trap 'echo "fuzz: stopped at line $LINENO of scripts/fuzz.sh (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
wanted=("$@")

command -v clang++ >/dev/null || { echo "clang is needed (bash scripts/install-deps.sh)" >&2; exit 1; }
build_log=$(mktemp)
if ! { cmake --preset fuzz && cmake --build --preset fuzz; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

manifest=build/fuzz/fuzz_targets.txt
for name in "${wanted[@]}"; do
  cut -f1 "$manifest" | grep -qx -- "$name" || { echo "fuzz: no target \"$name\" (known: $(cut -f1 "$manifest" | xargs))" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
while IFS=$'\t' read -r name binary corpus max_len; do
  if [ ${#wanted[@]} -gt 0 ] && ! printf '%s\n' "${wanted[@]}" | grep -qx -- "$name"; then continue; fi
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/findings"
  cp -R "$corpus"/. "$work/corpus/"
  status=0
  "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/findings/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$work/log" | tail -1 || true)
  findings=$(find "$work/findings" -type f | wc -l)
  if [ "$status" -eq 0 ] && [ "$findings" -eq 0 ]; then
    echo "fuzz $name: ok, ${runs:-0} runs in ${seconds} s (${rate:-0}/s), ${cov:-no coverage figures}"
  else
    failed=1
    kept=build/fuzz/findings/$name
    mkdir -p "$kept"
    cp -R "$work/findings"/. "$kept/"
    cp "$work/log" "$kept/log"
    echo "fuzz $name: FAILED (status $status), ${runs:-?} runs; input and log kept in $kept"
    { grep -E 'ERROR|SUMMARY|fuzz property failed|Test unit written' "$work/log" || tail -5 "$work/log"; } |
      sed -n '1,20s/^/  /p'
  fi
done <"$manifest"
exit "$failed"
