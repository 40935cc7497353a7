#!/usr/bin/env bash
# The cost of the access check per request: small plain-HTTP GETs through
# vantrel-bridgeproxy (wrk, keep-alive, 50 connections, 1 KiB replies from
# nginx on 127.0.0.1) with no lists, then with a 100-entry deny list (names,
# wildcards, CIDR blocks, port ranges; none matches) and an allow list that
# holds for the target only after the 100 entries. The target is an address,
# so every request is judged in full before a kept-open target connection
# is taken. Every process it starts is stopped on exit.
#
#   bash bench/access_rules.sh [path/to/vantrel-bridgeproxy]
set -euo pipefail
cd "$(dirname "$0")/.."

PROXY_BIN=${1:-build/default/src/bridgeproxy/vantrel-bridgeproxy}
[ -x "$PROXY_BIN" ] || { echo "build vantrel-bridgeproxy first" >&2; exit 1; }
for tool in wrk nginx python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
DURATION=${BENCH_DURATION:-10}

WORK=$(mktemp -d /tmp/vantrel-bench.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on $1" >&2; exit 1
}

NGINX_PORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom > "$WORK/www/1k"
chmod -R a+rX "$WORK/www"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$NGINX_PORT"

entries=()
for i in $(seq 25); do
  entries+=("host$i.corp.example" "*.zone$i.corp.example" "10.$i.0.0/16" "192.168.$i.0/24:8000-8099")
done
DENY=$(IFS=,; echo "${entries[*]}")
ALLOW="$DENY,127.0.0.1:$NGINX_PORT"
[ "$(tr ',' '\n' <<<"$DENY" | wc -l)" -eq 100 ]

run() {  # label, proxy arguments...
  local label=$1; shift
  local port; port=$(free_port)
  "$PROXY_BIN" --listen 127.0.0.1:"$port" --threads 2 "$@" > /dev/null &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  cat > "$WORK/proxy.lua" <<LUA
wrk.path = "http://127.0.0.1:$NGINX_PORT/1k"
wrk.headers["Host"] = "127.0.0.1:$NGINX_PORT"
LUA
  local rps
  rps=$(cd "$WORK" && wrk -t2 -c50 -d"${DURATION}s" -s proxy.lua "http://127.0.0.1:$port" | awk '/Requests\/sec/{print $2}')
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-34s %12s req/s\n' "$label" "$rps"
}

run "no lists" 
run "100-entry deny list" --deny-hosts "$DENY"
run "100-entry deny + 101-entry allow" --deny-hosts "$DENY" --allow-hosts "$ALLOW"
