#!/usr/bin/env bash
# One large transfer through a channel's data path, side by side:
#   ours     the client's TLS tunnel + reverse SSH tunnel
#   openssh  stunnel (client mode) + OpenSSH's ssh -R
# both against the same kind of dev cloud node (TLS with client
# certificate, libssh server inside), all on 127.0.0.1.
#
#   bench/ssh_throughput.sh [build-dir] [MiB] [rtt-ms...]
#   (defaults: build/default, 1024, round-trip times 0 and 40 ms; runs with a
#   round-trip time move a quarter of the bytes to stay bounded)
set -euo pipefail
build=${1:-build/default}
mib=${2:-1024}
shift $(( $# > 2 ? 2 : $# ))
rtts=("${@:-0 40}")
rtts=(${rtts[*]})
program="$build/bench/ssh_throughput"
[ -x "$program" ] || cmake --build "$build" --target ssh_throughput
command -v stunnel4 >/dev/null || { echo "stunnel4 is missing: scripts/install-deps.sh" >&2; exit 1; }

printf '%-8s %-5s %6s %4s %8s %9s\n' mode dir MiB rtt seconds 'MiB/s'
for rtt in "${rtts[@]}"; do
  size=$mib
  [ "$rtt" -gt 0 ] && size=$(( mib / 4 > 0 ? mib / 4 : 1 ))
  for direction in up down; do
    for mode in ours openssh; do
      timeout 600 "$program" --mode "$mode" --direction "$direction" --mib "$size" --rtt-ms "$rtt" 2>/dev/null ||
        printf '%-8s %-5s failed\n' "$mode" "$direction"
    done
  done
done
echo "up: device -> node -> SSH -> client -> local endpoint; down: the reverse."
