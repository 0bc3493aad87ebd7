#!/usr/bin/env bash
# Benchmarks QueueServer against the machine's HTTP ceiling.
#
# Builds in Release, starts the server on loopback in a temporary directory,
# and drives it with wrk over keep-alive connections: puts with distinct
# data, gets of those messages, then see. The same wrk run against nginx
# answering a fixed 200 gives the ceiling; each figure is printed with its
# ratio to it, and with the server's peak RSS. Then: RSS after a million puts
# across 1,000 queues, and the time of the first get after a restart in the
# middle of a full segment.
#
# Usage: bench/run.sh [seconds per phase, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_PHASE="${1:-10}"
THREADS=2
CONNECTIONS=32

scripts/install-deps.sh --bench
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_WINDOW=OFF >/dev/null
cmake --build build-release --target queueserver -j"$(nproc)" >/dev/null

work="$(mktemp -d /tmp/qs-bench-XXXXXX)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server DIR: starts queueserver on a free port; sets server_pid, port.
start_server() {
  port="$(free_port)"
  build-release/queueserver --headless --bind 127.0.0.1 --port "$port" --dir "$1" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$work/server.log" && return 0
    sleep 0.05
  done
  echo "server did not start:"; cat "$work/server.log"; exit 1
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

peak_rss_mb() {
  awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"
}

# wrk_rps URL OP [QUEUES] [LIMIT] [DURATION]: prints requests/s.
wrk_rps() {
  QS_OP="$2" QS_QUEUES="${3:-1}" QS_LIMIT="${4:-0}" \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${5:-$SECONDS_PER_PHASE}s" \
        -s bench/requests.lua "$1" >"$work/wrk.out" 2>&1
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}

# The ceiling: nginx answering a fixed 200 on loopback, same load.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "ok"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.5
ceiling="$(wrk_rps "http://127.0.0.1:$nginx_port" put)"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""

ratio() { awk -v a="$1" -v b="$ceiling" 'BEGIN {printf "%.2f", a / b}'; }

mkdir -p "$work/run"
start_server "$work/run"
url="http://127.0.0.1:$port"
put="$(wrk_rps "$url" put 16)"
put_rss="$(peak_rss_mb)"
get="$(wrk_rps "$url" get 16)"
get_rss="$(peak_rss_mb)"
see="$(wrk_rps "$url" see 16)"
see_rss="$(peak_rss_mb)"
stop_server

echo
echo "wrk -t$THREADS -c$CONNECTIONS, ${SECONDS_PER_PHASE}s a phase, keep-alive, loopback"
printf '%-28s %12s %8s %14s\n' "phase" "requests/s" "ratio" "peak RSS (MB)"
printf '%-28s %12s %8s %14s\n' "nginx fixed 200 (ceiling)" "$ceiling" "1.00" "-"
printf '%-28s %12s %8s %14s\n' "put (16 queues)" "$put" "$(ratio "$put")" "$put_rss"
printf '%-28s %12s %8s %14s\n' "get (16 queues)" "$get" "$(ratio "$get")" "$get_rss"
printf '%-28s %12s %8s %14s\n' "see (16 queues)" "$see" "$(ratio "$see")" "$see_rss"

# wrk runs for its whole duration even when its threads stop early, so a
# fixed count gets a duration sized from the put rate measured above.
seconds_for() { awk -v n="$1" -v r="$put" 'BEGIN {printf "%d", n / r * 1.5 + 3}'; }

# A million puts across 1,000 queues: each of the wrk threads stops after
# its share of responses.
mkdir -p "$work/million"
start_server "$work/million"
wrk_rps "http://127.0.0.1:$port" put 1000 $((1000000 / THREADS)) "$(seconds_for 1000000)" >/dev/null
total=0
for q in $(seq 0 999); do
  n="$(curl -s "http://127.0.0.1:$port/type=see&name=bench$q" | sed -n 's/.*"putpos":\([0-9]*\).*/\1/p')"
  total=$((total + n))
done
echo "million puts across 1,000 queues: $total stored, peak RSS $(peak_rss_mb) MB"
get1000="$(wrk_rps "http://127.0.0.1:$port" get 1000)"
echo "then gets across the 1,000 queues: $get1000 requests/s ($(ratio "$get1000")), peak RSS $(peak_rss_mb) MB"
stop_server

# First get after a restart in the middle of a full segment: the reader
# reopens and skips its offset in lines.
mkdir -p "$work/restart"
start_server "$work/restart"
QS_OP=put QS_QUEUES=1 QS_LIMIT=$((100000 / THREADS)) \
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$(seconds_for 100000)s" -s bench/requests.lua "http://127.0.0.1:$port" >/dev/null
curl -s -o /dev/null "http://127.0.0.1:$port/type=get&name=bench0"
# Take the reader to the middle of the segment (about 50,000 in).
QS_OP=get QS_QUEUES=1 QS_LIMIT=$((50000 / THREADS)) \
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$(seconds_for 50000)s" -s bench/requests.lua "http://127.0.0.1:$port" >/dev/null
see_before="$(curl -s "http://127.0.0.1:$port/type=see&name=bench0")"
stop_server
start_server "$work/restart"
first="$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/type=get&name=bench0")"
second="$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/type=get&name=bench0")"
echo "restart at $see_before: first get ${first}s, next get ${second}s"
stop_server
