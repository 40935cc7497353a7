#!/usr/bin/env bash
# One large transfer through the TLS client tunnel alone, side by side with
# stunnel's client mode, into the same kind of TLS node, all on 127.0.0.1.
#
#   bench/tunnel_throughput.sh [build-dir] [MiB]      (defaults: build/default, 1024)
set -euo pipefail
build=${1:-build/default}
mib=${2:-1024}
program="$build/bench/tunnel_throughput"
[ -x "$program" ] || cmake --build "$build" --target tunnel_throughput
command -v stunnel4 >/dev/null || { echo "stunnel4 is missing: scripts/install-deps.sh" >&2; exit 1; }

printf '%-8s %-5s %6s %8s %9s  %s\n' mode dir MiB seconds 'MiB/s' 'protocol suite'
for direction in up down; do
  for mode in ours stunnel; do
    timeout 600 "$program" --mode "$mode" --direction "$direction" --mib "$mib" ||
      printf '%-8s %-5s failed\n' "$mode" "$direction"
  done
done
echo "up: local side -> tunnel -> node; down: the reverse."
