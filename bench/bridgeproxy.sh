#!/usr/bin/env bash
# Benchmark of the bridging proxy against tinyproxy and no proxy, all on
# 127.0.0.1 in one run:
#   (a) small plain-HTTP requests: wrk, keep-alive, 50 connections, absolute
#       request targets, 1 KiB replies from nginx;
#   (b) one 1 GiB download through a CONNECT tunnel (curl -p);
#   (c) 1,000 idle CONNECT tunnels held open: resident memory and descriptors.
# Prints a table with the ratios to tinyproxy. Bounded in count and time;
# every process it starts is stopped on exit.
#
#   bash bench/bridgeproxy.sh [path/to/vantrel-bridgeproxy]
set -euo pipefail
cd "$(dirname "$0")/.."

PROXY_BIN=${1:-}
if [ -z "$PROXY_BIN" ]; then
  for candidate in build/default/src/bridgeproxy/vantrel-bridgeproxy build/b/src/bridgeproxy/vantrel-bridgeproxy; do
    [ -x "$candidate" ] && PROXY_BIN=$candidate && break
  done
fi
[ -x "${PROXY_BIN:-}" ] || { echo "build vantrel-bridgeproxy first (cmake --build --preset default --target vantrel-bridgeproxy)" >&2; exit 1; }
for tool in wrk nginx tinyproxy curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/install-deps.sh)" >&2; exit 1; }
done

DURATION=${BENCH_DURATION:-10}   # seconds per wrk run
TUNNELS=${BENCH_TUNNELS:-1000}
ulimit -n 8192 2>/dev/null || true

WORK=$(mktemp -d /tmp/vantrel-bench.XXXXXX)
chmod 755 "$WORK"   # nginx workers run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2; exit 1
}
cpu_seconds() { awk '{printf "%.2f", ($14+$15)/100}' /proc/"$1"/stat; }   # utime+stime, USER_HZ=100
rss_mib() { awk '/^VmRSS/{printf "%.1f", $2/1024}' /proc/"$1"/status; }
peak_mib() { awk '/^VmHWM/{printf "%.1f", $2/1024}' /proc/"$1"/status; }
fds() { ls /proc/"$1"/fd | wc -l; }

# --- the target: nginx with a 1 KiB and a 1 GiB file --------------------------
NGINX_PORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom > "$WORK/www/1k"
truncate -s 1G "$WORK/www/1g"
chmod -R a+rX "$WORK/www"
cat "$WORK/www/1g" > /dev/null   # into the page cache, so no run pays for that
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_header_timeout 300s;
  keepalive_timeout 300s;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
wait_port "$NGINX_PORT"
TARGET=127.0.0.1:$NGINX_PORT

cat > "$WORK/absolute.lua" <<LUA
wrk.path = "http://$TARGET/1k"
LUA

start_ours() {
  "$PROXY_BIN" --listen 127.0.0.1:0 > "$WORK/ours.out" 2> "$WORK/ours.err" &
  OURS_PID=$!
  PIDS+=($OURS_PID)
  for _ in $(seq 100); do grep -q listening "$WORK/ours.out" 2>/dev/null && break; sleep 0.05; done
  OURS_PORT=$(awk -F: '/listening/{print $NF}' "$WORK/ours.out")
  wait_port "$OURS_PORT"
}
start_tinyproxy() {
  TINY_PORT=$(free_port)
  cat > "$WORK/tinyproxy.conf" <<CONF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 4096
Allow 127.0.0.1
LogLevel Critical
ConnectPort $NGINX_PORT
CONF
  tinyproxy -d -c "$WORK/tinyproxy.conf" > "$WORK/tinyproxy.log" 2>&1 &
  TINY_PID=$!
  PIDS+=($TINY_PID)
  wait_port "$TINY_PORT"
}

# (a) requests per second ------------------------------------------------------
wrk_rps() {  # url [script]
  local args=(-t 2 -c 50 -d "${DURATION}s" --timeout 10s)
  [ -n "${2:-}" ] && args+=(-s "$2")
  wrk "${args[@]}" "$1" 2>/dev/null | awk '/Requests\/sec/{printf "%.0f", $2}'
}

# (b) one 1 GiB download through CONNECT, MB/s (10^6 bytes) -------------------------
download_mbs() {  # [proxy-port]
  local args=(-s -o /dev/null --max-time 120 -w '%{speed_download} %{size_download}')
  [ -n "${1:-}" ] && args+=(-p -x "http://127.0.0.1:$1")
  local out
  out=$(curl "${args[@]}" "http://$TARGET/1g")
  awk -v o="$out" 'BEGIN{split(o,a," "); if (a[2] != 1073741824) {print "short"; exit} printf "%.0f", a[1]/1e6}'
}

# (c) idle tunnels --------------------------------------------------------------
cat > "$WORK/tunnels.py" <<'PY'
import socket, sys, time
port, target, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    conns.append(s)
opened = 0
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1024)
        if not chunk:
            break
        data += chunk
    if data.split(b" ")[1:2] == [b"200"]:
        opened += 1
print(opened, flush=True)
sys.stdin.read()          # hold the tunnels until told to let go
PY
hold_tunnels() {  # proxy-port -> sets HOLD_PID after all tunnels are open
  mkfifo "$WORK/hold.$1"
  python3 "$WORK/tunnels.py" "$1" "$TARGET" "$TUNNELS" < "$WORK/hold.$1" > "$WORK/opened.$1" &
  HOLD_PID=$!
  PIDS+=($HOLD_PID)
  exec 5> "$WORK/hold.$1"
  for _ in $(seq 600); do [ -s "$WORK/opened.$1" ] && break; sleep 0.1; done
  OPENED=$(cat "$WORK/opened.$1")
}
release_tunnels() { exec 5>&-; wait "$HOLD_PID" 2>/dev/null || true; }

measure() {  # name pid port
  local name=$1 pid=$2 port=$3
  local c0 c1 c2
  c0=$(cpu_seconds "$pid")
  eval "${name}_RPS=$(wrk_rps "http://127.0.0.1:$port/" "$WORK/absolute.lua")"
  c1=$(cpu_seconds "$pid")
  eval "${name}_MBS=$(download_mbs "$port")"
  c2=$(cpu_seconds "$pid")
  eval "${name}_CPU_A=$(awk -v a="$c0" -v b="$c1" 'BEGIN{printf "%.2f", b-a}')"
  eval "${name}_CPU_B=$(awk -v a="$c1" -v b="$c2" 'BEGIN{printf "%.2f", b-a}')"
  hold_tunnels "$port"
  sleep 1
  eval "${name}_OPEN=$OPENED"
  eval "${name}_RSS=$(rss_mib "$pid")"
  eval "${name}_FDS=$(fds "$pid")"
  release_tunnels
  eval "${name}_PEAK=$(peak_mib "$pid")"
}

echo "target nginx on $TARGET; wrk ${DURATION}s x 50 connections; ${TUNNELS} idle tunnels" >&2
start_ours
measure OURS "$OURS_PID" "$OURS_PORT"
kill "$OURS_PID"
start_tinyproxy
measure TINY "$TINY_PID" "$TINY_PORT"
kill "$TINY_PID"
DIRECT_RPS=$(wrk_rps "http://$TARGET/1k")
DIRECT_MBS=$(download_mbs)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0) print "-"; else printf "%.2fx", a/b }'; }
printf '\n| measure | vantrel-bridgeproxy | tinyproxy | no proxy | vantrel / tinyproxy |\n'
printf '|---|---|---|---|---|\n'
printf '| (a) plain HTTP, 1 KiB replies, requests/s | %s | %s | %s | %s |\n' "$OURS_RPS" "$TINY_RPS" "$DIRECT_RPS" "$(ratio "$OURS_RPS" "$TINY_RPS")"
printf '| (a) proxy CPU seconds during the run | %s | %s | - | %s |\n' "$OURS_CPU_A" "$TINY_CPU_A" "$(ratio "$OURS_CPU_A" "$TINY_CPU_A")"
printf '| (b) 1 GiB CONNECT download, MB/s | %s | %s | %s | %s |\n' "$OURS_MBS" "$TINY_MBS" "$DIRECT_MBS" "$(ratio "$OURS_MBS" "$TINY_MBS")"
printf '| (b) proxy CPU seconds for the download | %s | %s | - | %s |\n' "$OURS_CPU_B" "$TINY_CPU_B" "$(ratio "$OURS_CPU_B" "$TINY_CPU_B")"
printf '| (c) idle tunnels opened | %s | %s | - | - |\n' "$OURS_OPEN" "$TINY_OPEN"
printf '| (c) resident memory with the tunnels, MiB | %s | %s | - | %s |\n' "$OURS_RSS" "$TINY_RSS" "$(ratio "$OURS_RSS" "$TINY_RSS")"
printf '| (c) open descriptors with the tunnels | %s | %s | - | %s |\n' "$OURS_FDS" "$TINY_FDS" "$(ratio "$OURS_FDS" "$TINY_FDS")"
printf '| peak resident memory over the run, MiB | %s | %s | - | %s |\n' "$OURS_PEAK" "$TINY_PEAK" "$(ratio "$OURS_PEAK" "$TINY_PEAK")"
printf '\nGoals: (a) at least 3x tinyproxy; (b) at least half of no proxy (%s MB/s); (c) under 64 MiB.\n' \
  "$(awk -v d="$DIRECT_MBS" 'BEGIN{printf "%.0f", d/2}')"
