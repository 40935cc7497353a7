#!/usr/bin/env bash
# The whole product on this machine, end to end:
#   1. installs the packages the build needs and builds the client and the dev cloud;
#   2. starts the dev cloud (session service and two node servers on 127.0.0.1);
#   3. starts a small web server on "your network" (127.0.0.1 as well);
#   4. runs `vantrel-connect start` against the dev cloud, in the background
#      as a user would; it prints the session's tunnel id;
#   5. sends a device request: curl uses a node's forwarded port as its HTTP
#      proxy and fetches a page from the web server through the whole chain;
#   6. stops the client (`vantrel-connect stop`) and the dev cloud.
#
# Usage: bash scripts/demo.sh
# Environment: BUILD_DIR (default build/demo); DEMO_IMAGE, the file name the
# client runs under (default vantrel-connect; `stop` ends every process of
# the current user that runs the same program file).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/demo}"
image="${DEMO_IMAGE:-vantrel-connect}"
work="$(mktemp -d -t vantrel-demo.XXXXXX)"
pids=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most $2 tenths of a second) until the command $1 succeeds.
wait_for() {
  local tries=$2
  until eval "$1"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "demo: timed out waiting for: $1" >&2; return 1; fi
    sleep 0.1
  done
}

say "Installing build dependencies"
bash "$root/scripts/install-deps.sh"

say "Building vantrel-connect and vantrel-devcloud in $build"
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vantrel-connect vantrel-devcloud
cp "$build/src/client/vantrel-connect" "$work/$image"

say "Starting the dev cloud"
"$build/devcloud/vantrel-devcloud" --port 0 --nodes 2 >"$work/devcloud.out" 2>"$work/devcloud.err" &
pids+=($!)
wait_for "grep -q 'session service on' '$work/devcloud.out'" 300
cat "$work/devcloud.out"
service_url="$(sed -n 's/.*session service on //p' "$work/devcloud.out")"

say "Starting a web server on your network"
mkdir -p "$work/site"
echo "Hello from your network! (served at $(date -u +%H:%M:%S) UTC)" >"$work/site/hello.txt"
web_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$web_port" >"$work/web.log" 2>&1 &
pids+=($!)
wait_for "curl -s -o /dev/null --noproxy '*' http://127.0.0.1:$web_port/hello.txt" 100
echo "web server on 127.0.0.1:$web_port"

say "vantrel-connect start (the session goes to the background)"
echo "\$ $image start --cloudurl localhost --securitytoken demo-token --logfile client.log"
cd "$work"
tunnel_id="$(VANTREL_DEV_SERVICE_URL="$service_url" "./$image" start --cloudurl localhost \
  --securitytoken demo-token --logfile "$work/client.log")"
echo "tunnel id: $tunnel_id"
wait_for "grep -q 'SSH Session established' client.log" 100
node_port="$(sed -n 's/.*forwarding remote port \([0-9]*\) to.*/\1/p' client.log | head -1)"

say "A device request through the node's forwarded port 127.0.0.1:$node_port"
echo "\$ curl -x http://127.0.0.1:$node_port http://127.0.0.1:$web_port/hello.txt"
curl -sS --max-time 10 -x "http://127.0.0.1:$node_port" "http://127.0.0.1:$web_port/hello.txt"

say "vantrel-connect stop"
"./$image" stop
# The background copy runs the binary copied into $work.
client_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$work/$image" ] && return 0
  done
  return 1
}
wait_for "! client_running" 100
echo "client stopped; stopping the dev cloud"
