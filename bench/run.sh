#!/usr/bin/env bash
# Benchmarks QueueServer against the machine's HTTP ceiling.
#
# Builds in Release and drives the server on 127.0.0.1 with wrk over
# keep-alive connections (2 threads, 50 connections, unless a phase says
# otherwise), each group of phases on a fresh server in a temporary run
# directory. nginx answering a fixed 200 is measured first with the same wrk
# settings; it is the ceiling every throughput is compared with.
#
# Usage: bench/run.sh [SECONDS] [PHASE...]
#   SECONDS  length of each timed phase (default 10)
#   PHASE    any of the groups below (default: all of them, in this order)
#     q1       put, get, see on 1 queue
#     q10k     put, get, see spread over 10,000 queues (made first, untimed)
#              (q1 and q10k also time leased gets, each followed by its ack)
#     unused   see on a queue; gets of 200,000 never-used names; see again
#     rss1k    1,000,000 messages in 1,000 queues, then mixed put/get on them
#     rss100k  100,000 queues: one put each, then one get each
#     restart  a half-read full segment: p99 of a load on other queues with
#              and without the first get of that queue after a restart
#     fsync    put and get on 1 queue under --fsync no, everysec and always,
#              puts over 8 and over 1,000 queues under always, and the rate
#              of one write + fdatasync at a time on this disk (each put
#              rate is also shown as a multiple of it)
#     bodies   puts with 4 KiB bodies (and nginx taking the same requests);
#              the time from a put to the answer of a get waiting for it;
#              put, get and see with 10,000 idle waiting gets connected
#     batch    messages/s of single puts of 100-byte bodies against batch
#              puts of 100 such messages (batch=1), and of single gets
#              against gets of up to 100 (count=100), with their ratios
#     cpu      CPU per request on one thread: nginx with 1 worker against the
#              server with --threads 1 (see, put, get on 1 queue); then the
#              throughput of see, put, get with the default threads against
#              nginx with as many workers
# QS_BENCH_SCALE (default 1) multiplies the counts of the big fills and of
# the never-used gets, e.g. QS_BENCH_SCALE=0.1 for a quick check.
# QS_BENCH_TMP=DIR puts the temporary directory (and so the queues' files)
# under DIR instead of /tmp, e.g. /dev/shm to take the disk out of the
# figures and see what the server itself can do.
# QS_BENCH_KEEP=1 leaves the temporary directory (run directories, wrk and
# server output) in place and prints where it is.
#
# For every phase it prints requests/s, the ratio to the ceiling, p99
# latency, the server's CPU time (user + system) per request, and its RSS
# and peak RSS at the end of the phase; then the details each group measures.
# Every wrk run is bounded in time (and a counted one also in requests);
# all traffic goes to 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_PHASES=(q1 q10k unused rss1k rss100k restart fsync bodies batch cpu)
usage() {
  sed -n '/^# Usage:/,/^# server output)/p' "$0" | sed 's/^# \{0,1\}//'
}

SECONDS_PER_PHASE=10
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_PER_PHASE="$1"
  shift
fi
if [ "$SECONDS_PER_PHASE" -lt 1 ]; then
  echo "the phase length must be at least 1 second" >&2
  exit 2
fi
PHASES=()
for p in "$@"; do
  case "$p" in
    -h|--help) usage; exit 0 ;;
    q1|q10k|unused|rss1k|rss100k|restart|fsync|bodies|batch|cpu) PHASES+=("$p") ;;
    *) echo "unknown phase: $p" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#PHASES[@]} -eq 0 ] && PHASES=("${ALL_PHASES[@]}")
SCALE="${QS_BENCH_SCALE:-1}"
if ! awk -v s="$SCALE" 'BEGIN {exit !(s > 0)}'; then
  echo "QS_BENCH_SCALE must be a number above 0" >&2
  exit 2
fi

THREADS=2
CONNECTIONS=50
# The restart load leaves one of the 50 connections to the client of the
# half-read queue; 49 connections split evenly over 7 wrk threads.
RESTART_THREADS=7
RESTART_CONNECTIONS=49
CLK_TCK="$(getconf CLK_TCK)"

scripts/install-deps.sh --bench
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_WINDOW=OFF >/dev/null
cmake --build build-release --target queueserver -j2 >/dev/null

work="$(mktemp -d "${QS_BENCH_TMP:-/tmp}/qs-bench-XXXXXX")"
server_pid=""
nginx_pid=""
wrk_pid=""
getter_pid=""
cleanup() {
  for pid in "$getter_pid" "$wrk_pid" "$server_pid" "$nginx_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$getter_pid" "$wrk_pid" "$server_pid" "$nginx_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  if [ "${QS_BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "[bench] $*" >&2; }

# scaled N: N times QS_BENCH_SCALE, at least 1.
scaled() { awk -v n="$1" -v s="$SCALE" 'BEGIN {v = int(n * s); print (v < 1 ? 1 : v)}'; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# cpu_ticks PID...: user + system clock ticks of the processes so far.
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    # Fields after the ")" that closes the command name: utime is the 12th.
    t="$(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')"
    total=$((total + t))
  done
  echo "$total"
}

# kb_of PID FIELD: a "VmRSS"-style field of /proc/PID/status, in kB.
kb_of() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# wait_gone PID SECONDS: waits for a child to exit, at most SECONDS.
wait_gone() {
  local i
  for i in $(seq $(($2 * 20))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$1" 2>/dev/null && return 1
  wait "$1" 2>/dev/null || true
}

# start_server DIR: starts queueserver on a free port; sets server_pid, url,
# and start_ms (launch to listening).
start_server() {
  local port t0 i
  port="$(free_port)"
  t0="$(date +%s%N)"
  # shellcheck disable=SC2086 # the extra flags split at spaces on purpose
  build-release/queueserver --headless --bind 127.0.0.1 --port "$port" --dir "$1" \
    ${server_flags:-} >"$work/server.log" 2>&1 &
  server_pid=$!
  for i in $(seq 400); do
    if grep -q "listening on" "$work/server.log"; then
      start_ms=$((($(date +%s%N) - t0) / 1000000))
      url="http://127.0.0.1:$port"
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.025
  done
  echo "server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}

# stop_server: SIGTERM, the graceful stop; sets stop_ms.
stop_server() {
  local t0
  t0="$(date +%s%N)"
  kill -TERM "$server_pid"
  if ! wait_gone "$server_pid" 60; then
    say "server did not stop within 60 s of SIGTERM; killing it"
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  stop_ms=$((($(date +%s%N) - t0) / 1000000))
  server_pid=""
}

# state_file DIR: "BYTES NAME" of the run directory's state file, or "0 none".
state_file() {
  local f
  for f in "$1/conf/队列记忆.txt" "$1/conf/"$'\xB6\xD3\xC1\xD0\xBC\xC7\xD2\xE4.txt'; do
    if [ -f "$f" ]; then
      if [[ "$f" == *队列记忆.txt ]]; then
        echo "$(stat -c %s "$f") conf/队列记忆.txt, UTF-8 file name"
      else
        echo "$(stat -c %s "$f") conf/队列记忆.txt, GBK file name"
      fi
      return 0
    fi
  done
  echo "0 none"
}

# to_ms VALUE: a wrk time (e.g. 812.00us, 1.20ms, 2.01s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# run_wrk NAME THREADS CONNECTIONS SECONDS [VAR=VALUE...]: one wrk run with
# bench/requests.lua, configured by the VAR=VALUE pairs (see that file). A
# run with QS_COUNT or QS_SHARES ends as soon as every thread has its share
# answered; SECONDS bounds it either way (a counted run that meets that
# bound is noted, unless timed_ok=1). The CPU of the processes in cpu_pids
# is taken over the run. Sets:
#   r_rps r_requests r_p99 r_max r_cpu_us (per request)
#   r_state1 r_state0 r_other r_nostate r_lost r_shares (per-thread state1, a,b,..)
#   r_other_body r_nostate_body (the first such answer, UTF-8)
cpu_pids=()
timed_ok=0
run_wrk() {
  local name="$1" threads="$2" conns="$3" secs="$4"
  shift 4
  local out="$work/wrk-$name.out" done_dir="$work/done-$name"
  local counted=0 kv before after i
  rm -rf "$done_dir"
  mkdir -p "$done_dir"
  for kv in "$@"; do
    case "$kv" in QS_COUNT=*|QS_SHARES=*) counted=1 ;; esac
  done
  before="$(cpu_ticks "${cpu_pids[@]}")"
  env QS_THREADS="$threads" QS_DONE_DIR="$done_dir" "$@" \
    wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s --latency \
        -s bench/requests.lua "$url" >"$out" 2>&1 &
  wrk_pid=$!
  if [ "$counted" = 1 ]; then
    while kill -0 "$wrk_pid" 2>/dev/null; do
      if [ "$(find "$done_dir" -type f | wc -l)" -ge "$threads" ]; then
        # wrk sleeps out its duration even when its threads have ended;
        # SIGINT makes it report at once.
        kill -INT "$wrk_pid" 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  fi
  if ! wait_gone "$wrk_pid" $((secs + 30)); then
    kill -KILL "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
    wrk_pid=""
    echo "wrk did not end ($name)" >&2
    exit 1
  fi
  wrk_pid=""
  after="$(cpu_ticks "${cpu_pids[@]}")"
  r_requests="$(awk '/requests in/ {print $1}' "$out")"
  r_rps="$(awk '/^Requests\/sec/ {printf "%.0f", $2}' "$out")"
  if [ -z "$r_requests" ] || [ -z "$r_rps" ]; then
    echo "wrk failed ($name):" >&2
    cat "$out" >&2
    exit 1
  fi
  r_p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")"
  r_max="$(to_ms "$(awk '$1 == "Latency" && $2 != "Distribution" {print $4}' "$out")")"
  r_cpu_us="$(awk -v t=$((after - before)) -v hz="$CLK_TCK" -v n="$r_requests" \
    'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
  read -r r_state1 r_state0 r_other r_nostate r_lost < <(awk '/^qs-answers/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  } END {print v["state1"] + 0, v["state0"] + 0, v["other"] + 0, v["nostate"] + 0, v["lost"] + 0}' "$out")
  r_shares="$(awk '/^qs-thread/ {split($3, kv, "="); s = s (s == "" ? "" : ",") kv[2]} END {print s}' "$out")"
  r_other_body="$(sed -n 's/^qs-other //p' "$out" | iconv -f GBK -t UTF-8 2>/dev/null || true)"
  r_nostate_body="$(sed -n 's/^qs-nostate //p' "$out" | iconv -f GBK -t UTF-8 2>/dev/null || true)"
  if [ "$r_lost" -gt 0 ]; then
    note "WARNING $name: $r_lost requests of the count were never answered"
  fi
  if grep -q -e "Socket errors" -e "Non-2xx" "$out"; then
    note "WARNING $name: $(grep -e "Socket errors" -e "Non-2xx" "$out" | tr -s ' ' | tr '\n' ';')"
  fi
  if [ "$counted" = 1 ] && [ "$timed_ok" != 1 ] &&
     [ "$(find "$done_dir" -type f | wc -l)" -lt "$threads" ]; then
    note "WARNING $name: stopped by its ${secs} s bound before the whole count was answered"
  fi
}

ceiling=""
rows=()
notes=()
note() { notes+=("$*"); say "$*"; }

# row LABEL [RATIO]: a table row from the last run_wrk; RSS from the server.
# RATIO "-" leaves the ratio out (a load other than the ceiling's).
row() {
  local label="$1" ratio rss peak
  if [ "${2:-}" = "-" ] || [ -z "$ceiling" ]; then
    ratio="-"
  else
    ratio="$(awk -v a="$r_rps" -v b="$ceiling" 'BEGIN {printf "%.2f", a / b}')"
  fi
  rss="$(mb "$(kb_of "$server_pid" VmRSS)")"
  peak="$(mb "$(kb_of "$server_pid" VmHWM)")"
  rows+=("$(printf '| %-48s | %10s | %5s | %8s | %10s | %7s | %8s |' \
    "$label" "$r_rps" "$ratio" "$r_p99" "$r_cpu_us" "$rss" "$peak")")
  say "$label: $r_rps requests/s, p99 $r_p99 ms, $r_cpu_us µs CPU/request, RSS $rss MB"
}

# check_answers LABEL [EXPECTED]: notes a last put or get run whose answers
# were not all successes (state 1), or fewer than EXPECTED.
check_answers() {
  if [ "$r_state0" -gt 0 ] || [ "$r_other" -gt 0 ] || [ "$r_nostate" -gt 0 ] ||
     [ "$r_state1" -lt "${2:-0}" ]; then
    note "WARNING $1: $r_state1 answers with state 1${2:+ of $2 expected}, $r_state0 with state 0," \
      "$r_other with another state${r_other_body:+ (e.g. $r_other_body)}," \
      "$r_nostate without a state${r_nostate_body:+ (e.g. $r_nostate_body)}"
  fi
}

# commas N: 1000000 -> 1,000,000
commas() { echo "$1" | sed ':a; s/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/; ta'; }

# see_totals PREFIX N: "PUTS GETS", the sums of putpos and getpos of queues
# PREFIX0 .. PREFIX(N-1), over one keep-alive connection.
see_totals() {
  local cfg="$work/see.curl" i
  {
    echo 'write-out = "\n"'
    for ((i = 0; i < $2; i++)); do echo "url = \"$url/type=see&name=$1$i\""; done
  } >"$cfg"
  curl -s -m 120 -K "$cfg" | awk -F'[:,]' '{
    for (i = 1; i < NF; i++) {
      if ($i == "{\"putpos\"") p += $(i + 1)
      if ($i == "\"getpos\"") g += $(i + 1)
    }
  } END {print p + 0, g + 0}'
}

# get_once NAME: "SECONDS BODY" of one get on its own connection.
get_once() {
  curl -s -m 60 -o "$work/get.body" -w '%{time_total}' "$url/type=get&name=$1"
  echo " $(iconv -f GBK -t UTF-8 "$work/get.body" 2>/dev/null || cat "$work/get.body")"
}

# counted_bound N: seconds a counted run of N requests may take at most.
counted_bound() { echo $((30 + $1 / 1000)); }

D="$SECONDS_PER_PHASE"

# start_nginx DIR WORKERS: nginx answering a fixed 200 on a free loopback
# port with WORKERS worker processes ("auto": one per core), its files in
# DIR; sets nginx_pid and url once it answers. stop_nginx ends it.
start_nginx() {
  local dir="$1" workers="$2" port i
  port="$(free_port)"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    location / { return 200 "ok"; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  for i in $(seq 200); do
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.025
  done
  url="http://127.0.0.1:$port"
}

stop_nginx() {
  kill -TERM "$nginx_pid"
  wait_gone "$nginx_pid" 10 || { kill -KILL "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
  nginx_pid=""
}

# ---------------------------------------------------------------- ceiling
nginx_ceiling() {
  start_nginx "$work/nginx" auto
  # Its CPU is the sum over the worker processes.
  mapfile -t cpu_pids < <(ps -o pid= --ppid "$nginx_pid" | tr -d ' ')
  say "nginx fixed 200"
  run_wrk nginx "$THREADS" "$CONNECTIONS" "$D" QS_OP=see
  ceiling="$r_rps"
  local rss=0 pid
  for pid in "${cpu_pids[@]}"; do rss=$((rss + $(kb_of "$pid" VmRSS))); done
  rows+=("$(printf '| %-48s | %10s | %5s | %8s | %10s | %7s | %8s |' \
    "nginx fixed 200 (ceiling; RSS of workers)" "$r_rps" "1.00" "$r_p99" "$r_cpu_us" "$(mb "$rss")" "-")")
  say "ceiling: $r_rps requests/s, p99 $r_p99 ms, $r_cpu_us µs CPU/request"
  if [[ " ${PHASES[*]} " == *" bodies "* ]]; then
    # The same 4 KiB bodies as the bodies phase sends the server.
    run_wrk nginx-putbody "$THREADS" "$CONNECTIONS" "$D" QS_OP=putbody
    body_ceiling="$r_rps"
    rows+=("$(printf '| %-48s | %10s | %5s | %8s | %10s | %7s | %8s |' \
      "nginx fixed 200, 4 KiB bodies" "$r_rps" "-" "$r_p99" "$r_cpu_us" "-" "-")")
  fi
  stop_nginx
}

# ------------------------------------------- put, get, see on N queues
# queues_phase GROUP N LABEL
queues_phase() {
  local group="$1" n="$2" label="$3"
  mkdir -p "$work/$group"
  start_server "$work/$group"
  cpu_pids=("$server_pid")
  say "$group: put, get, see on $label"
  if [ "$n" -gt 1 ]; then
    # The phases measure a server that has these queues, not one that is
    # making them: one message each creates them first, untimed. The gets
    # below never reach that message, so none of them meets an empty queue.
    local t0 ms
    t0="$(date +%s%N)"
    run_wrk "$group-create" "$THREADS" "$CONNECTIONS" "$(counted_bound "$n")" \
      QS_OP=put QS_COUNT="$n" QS_QUEUES="$n" QS_PREFIX="$group-" QS_TAG="$group-first"
    ms=$((($(date +%s%N) - t0) / 1000000))
    check_answers "creating $label" "$n"
    note "$label: made first, untimed, by one put each: $(commas "$n") in $(commas "$ms") ms" \
      "($(awk -v n="$n" -v ms="$ms" 'BEGIN {printf "%.0f", n * 1000 / (ms > 0 ? ms : 1)}') queues/s)"
  fi
  run_wrk "$group-put" "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=put QS_QUEUES="$n" QS_PREFIX="$group-" QS_TAG="$group"
  row "put, $label"
  check_answers "put, $label"
  local stored="$r_state1" shares="$r_shares"
  # The gets replay each put thread's stream, so they take exactly the
  # stored messages and never meet an empty queue; the phase ends after
  # D seconds or when everything is taken.
  timed_ok=1
  run_wrk "$group-get" "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=get QS_QUEUES="$n" QS_PREFIX="$group-" QS_SHARES="$shares"
  timed_ok=0
  row "get, $label"
  check_answers "get, $label"
  note "$label: $(commas "$stored") messages put, $(commas "$r_state1") taken by the get phase" \
    "(it ends after $D s or when all are taken)"
  local getCpu="$r_cpu_us"
  run_wrk "$group-see" "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=see QS_QUEUES="$n" QS_PREFIX="$group-"
  row "see, $label"
  # Leased gets, each acked: messages put for them first, then taken by a
  # replay of that put stream, so none meets an empty queue.
  run_wrk "$group-put-lease" "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=put QS_QUEUES="$n" QS_PREFIX="$group-" QS_TAG="$group-lease"
  local leaseShares="$r_shares"
  timed_ok=1
  run_wrk "$group-lease" "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=lease QS_QUEUES="$n" QS_PREFIX="$group-" QS_SHARES="$leaseShares"
  timed_ok=0
  row "leased get + its ack (2 requests), $label"
  check_answers "leased get, $label"
  local acks
  acks="$(awk '/^qs-acks/ {print $2, $3}' "$work/wrk-$group-lease.out")"
  note "$label: a leased get and its ack cost $(awk -v c="$r_cpu_us" 'BEGIN {printf "%.1f", 2 * c}') µs" \
    "of server CPU against $getCpu µs for a plain get" \
    "($(awk -v c="$r_cpu_us" -v g="$getCpu" 'BEGIN {printf "%.2f", (g > 0 ? 2 * c / g : 0)}')x; acks: $acks)"
  stop_server
}

# ------------------------------------------------------ never-used names
unused_phase() {
  local n
  n="$(scaled 200000)"
  mkdir -p "$work/unused"
  start_server "$work/unused"
  cpu_pids=("$server_pid")
  say "unused: see on a queue, $n gets of never-used names, see again"
  local nc
  nc="$(commas "$n")"
  run_wrk unused-fill "$THREADS" "$CONNECTIONS" "$(counted_bound 1000)" \
    QS_OP=put QS_COUNT=1000 QS_PREFIX=live QS_TAG=unused
  run_wrk unused-see1 "$THREADS" "$CONNECTIONS" "$D" QS_OP=see QS_PREFIX=live
  row "see, existing queue, before"
  local see1="$r_rps"
  sleep 1.2 # the state file is rewritten once a second
  local rss1 file1
  rss1="$(mb "$(kb_of "$server_pid" VmRSS)")"
  file1="$(state_file "$work/unused")"
  run_wrk unused-fresh "$THREADS" "$CONNECTIONS" "$(counted_bound "$n")" \
    QS_OP=fresh QS_COUNT="$n" QS_PREFIX=never
  row "get, $nc never-used names"
  if [ "$r_state1" -gt 0 ] || [ "$r_other" -gt 0 ] || [ "$r_nostate" -gt 0 ]; then
    note "WARNING never-used gets: $r_state1 found a message, $r_other answered another state," \
      "$r_nostate without a state${r_nostate_body:+ (e.g. $r_nostate_body)}"
  fi
  sleep 1.2
  local rss2 file2
  rss2="$(mb "$(kb_of "$server_pid" VmRSS)")"
  file2="$(state_file "$work/unused")"
  run_wrk unused-see2 "$THREADS" "$CONNECTIONS" "$D" QS_OP=see QS_PREFIX=live
  row "see, existing queue, after"
  note "never-used names: see $see1 -> $r_rps requests/s; RSS $rss1 -> $rss2 MB;" \
    "state file ${file1%% *} -> ${file2%% *} bytes (${file2#* })"
  stop_server
}

# ----------------------------------------- RSS: 1,000 queues, 1 M messages
rss1k_phase() {
  local n
  n="$(scaled 1000000)"
  mkdir -p "$work/rss1k"
  start_server "$work/rss1k"
  cpu_pids=("$server_pid")
  say "rss1k: $n puts over 1,000 queues, then mixed put/get on them"
  local nc
  nc="$(commas "$n")"
  run_wrk rss1k-fill "$THREADS" "$CONNECTIONS" "$(counted_bound "$n")" \
    QS_OP=put QS_COUNT="$n" QS_QUEUES=1000 QS_PREFIX=k QS_TAG=fill
  row "put $nc over 1,000 queues (fill)"
  check_answers "fill of 1,000 queues" "$n"
  local totals
  totals="$(see_totals k 1000)"
  run_wrk rss1k-mix "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=mix QS_OPS=put,get QS_QUEUES=1000 QS_PREFIX=k QS_TAG=mix
  row "put/get mixed, 1,000 queues holding $nc"
  check_answers "put/get mixed on 1,000 queues"
  note "1,000 queues: $(commas "${totals% *}") messages stored after the fill (sum of putpos);" \
    "peak RSS during mixed put/get $(mb "$(kb_of "$server_pid" VmHWM)") MB;" \
    "state file $(state_file "$work/rss1k" | cut -d' ' -f1) bytes"
  stop_server
}

# --------------------------------------------- RSS: 100,000 queues
rss100k_phase() {
  local n
  n="$(scaled 100000)"
  mkdir -p "$work/rss100k"
  start_server "$work/rss100k"
  cpu_pids=("$server_pid")
  say "rss100k: one put in each of $n queues, then one get each"
  local nc
  nc="$(commas "$n")"
  run_wrk rss100k-put "$THREADS" "$CONNECTIONS" "$(counted_bound "$n")" \
    QS_OP=put QS_COUNT="$n" QS_QUEUES="$n" QS_PREFIX=h QS_TAG=one
  row "put, 1 each into $nc new queues"
  check_answers "put into $n queues" "$n"
  local peak_put
  peak_put="$(mb "$(kb_of "$server_pid" VmHWM)")"
  run_wrk rss100k-get "$THREADS" "$CONNECTIONS" "$(counted_bound "$n")" \
    QS_OP=get QS_COUNT="$n" QS_QUEUES="$n" QS_PREFIX=h
  row "get, 1 each from $nc queues"
  check_answers "get from $n queues" "$n"
  sleep 1.2
  note "$nc queues: peak RSS $peak_put MB after the puts, $(mb "$(kb_of "$server_pid" VmHWM)") MB after the gets;" \
    "state file $(state_file "$work/rss100k" | cut -d' ' -f1) bytes"
  stop_server
}

# ------------------------------- restart in the middle of a full segment
# load_check: the load's puts and gets succeed (its sees carry no state).
load_check() {
  if [ "$r_state0" -gt 0 ] || [ "$r_other" -gt 0 ]; then
    note "WARNING restart load: $r_state0 answers with state 0, $r_other with another state${r_other_body:+, e.g. $r_other_body}"
  fi
}

restart_phase() {
  local fill take others=100
  fill="$(scaled 100000)"
  take="$(scaled 50000)"
  mkdir -p "$work/restart"
  start_server "$work/restart"
  cpu_pids=("$server_pid")
  say "restart: $fill messages in one queue, $take taken, restart"
  run_wrk restart-fill "$THREADS" "$CONNECTIONS" "$(counted_bound "$fill")" \
    QS_OP=put QS_COUNT="$fill" QS_PREFIX=half QS_TAG=half
  check_answers "fill of the half-read queue" "$fill"
  run_wrk restart-take "$THREADS" "$CONNECTIONS" "$(counted_bound "$take")" \
    QS_OP=get QS_COUNT="$take" QS_PREFIX=half
  check_answers "gets from the half-read queue" "$take"
  # The load's queues start with 100 messages each.
  run_wrk restart-others "$THREADS" "$CONNECTIONS" "$(counted_bound $((others * 100)))" \
    QS_OP=put QS_COUNT=$((others * 100)) QS_QUEUES="$others" QS_PREFIX=other QS_TAG=pre
  check_answers "fill of the load's queues" $((others * 100))
  local before
  before="$(curl -s -m 60 "$url/type=see&name=half0")"
  stop_server
  local stopped="$stop_ms"
  start_server "$work/restart"
  cpu_pids=("$server_pid")
  local started="$start_ms"
  local load=(QS_OP=mix QS_OPS=see,get,put QS_QUEUES="$others" QS_PREFIX=other QS_TAG=load)
  run_wrk restart-load "$RESTART_THREADS" "$RESTART_CONNECTIONS" "$D" "${load[@]}"
  row "see/get/put on $others other queues, $RESTART_CONNECTIONS conns" -
  load_check
  local p99_without="$r_p99" max_without="$r_max"
  # The same load again; halfway through, one client makes the first get of
  # the half-read queue, which has to find its place in the segment.
  (sleep "$(awk -v d="$D" 'BEGIN {print d / 2}')"
   get_once half0 >"$work/first.get"
   get_once half0 >"$work/second.get") &
  getter_pid=$!
  run_wrk restart-load-first "$RESTART_THREADS" "$RESTART_CONNECTIONS" "$D" "${load[@]}"
  wait "$getter_pid"
  getter_pid=""
  row "same, with the first get of the half-read queue" -
  load_check
  local first second
  first="$(cat "$work/first.get")"
  second="$(cat "$work/second.get")"
  note "restart: half-read queue before the stop: $before; graceful stop ${stopped} ms, start ${started} ms"
  note "restart: load p99 $p99_without ms without, $r_p99 ms with the first get (max $max_without / $r_max ms)"
  note "restart: first get $(awk -v s="${first%% *}" 'BEGIN {printf "%.2f", s * 1000}') ms: ${first#* }"
  note "restart: next get $(awk -v s="${second%% *}" 'BEGIN {printf "%.2f", s * 1000}') ms: ${second#* }"
  stop_server
}

# -------------------------------------------------------------- durability
# Puts and gets on 1 queue under each --fsync mode, and the rate of one
# write + fdatasync at a time on the same disk: what "always" would manage
# without group commit.
fsync_phase() {
  local mode
  mkdir -p "$work/fsync"
  local rate
  rate="$(python3 - "$work/fsync" <<'PY'
import os, sys, time
path = os.path.join(sys.argv[1], "probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
n, start = 0, time.monotonic()
while n < 2000 and time.monotonic() - start < 3:
    os.write(fd, b"x" * 20 + b"|0\r\n")
    os.fdatasync(fd)
    n += 1
print("%.0f" % (n / (time.monotonic() - start)))
os.close(fd)
PY
)"
  note "one write + fdatasync at a time on this disk: $rate per second"
  for mode in no everysec always; do
    mkdir -p "$work/fsync-$mode"
    server_flags="--fsync $mode"
    start_server "$work/fsync-$mode"
    server_flags=""
    cpu_pids=("$server_pid")
    say "fsync $mode: put and get on 1 queue"
    run_wrk "fsync-$mode-put" "$THREADS" "$CONNECTIONS" "$D" \
      QS_OP=put QS_QUEUES=1 QS_PREFIX="fsync-$mode-" QS_TAG="fsync-$mode"
    row "put, 1 queue, --fsync $mode"
    check_answers "put, --fsync $mode"
    local r_put1="$r_rps"
    local shares="$r_shares"
    timed_ok=1
    run_wrk "fsync-$mode-get" "$THREADS" "$CONNECTIONS" "$D" \
      QS_OP=get QS_QUEUES=1 QS_PREFIX="fsync-$mode-" QS_SHARES="$shares"
    timed_ok=0
    row "get, 1 queue, --fsync $mode"
    note "put, 1 queue, --fsync $mode: $r_put1 per second," \
      "$(awk -v a="$r_put1" -v b="$rate" 'BEGIN {printf "%.1f", a / b}')x one fdatasync at a time"
    if [ "$mode" = always ]; then
      # Group commit across queues: one round syncs the files of every
      # queue that waits.
      local spread
      for spread in 8 1000; do
        say "fsync always: put over $spread queues"
        run_wrk "fsync-always-put$spread" "$THREADS" "$CONNECTIONS" "$D" \
          QS_OP=put QS_QUEUES="$spread" QS_PREFIX="fsync-spread$spread-" QS_TAG="spread$spread"
        row "put, $spread queues, --fsync always"
        check_answers "put over $spread queues, --fsync always"
        note "put, $spread queues, --fsync always: $r_rps per second," \
          "$(awk -v a="$r_rps" -v b="$rate" 'BEGIN {printf "%.1f", a / b}')x one fdatasync at a time"
      done
    fi
    stop_server
  done
}

# -------------------------------------------------- bodies and waiting gets
bodies_phase() {
  mkdir -p "$work/bodies"
  server_flags="--body-data"
  start_server "$work/bodies"
  server_flags=""
  cpu_pids=("$server_pid")
  run_wrk "putbody" "$THREADS" "$CONNECTIONS" "$D" QS_OP=putbody QS_QUEUES=1 QS_PREFIX=body
  row "put, 4 KiB bodies, 1 queue"
  note "4 KiB bodies: $r_rps requests/s against nginx's $body_ceiling on the same requests" \
    "($(awk -v a="$r_rps" -v b="$body_ceiling" 'BEGIN {printf "%.2f", a / b}'))"
  # A get waits on an empty queue; a put on another connection; the time
  # until the waiting get is answered, 1,000 times.
  local latency
  latency="$(python3 - "${url#http://}" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
def connect():
    s = socket.create_connection((host, int(port)))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def ask(s, target):
    s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: b\r\n\r\n")
def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
    while len(rest) < length:
        rest += s.recv(65536)
    return rest
waiter, putter = connect(), connect()
times = []
for i in range(1000):
    ask(waiter, b"/type=get&name=lp&wait=10")
    time.sleep(0.001)  # let the get start waiting
    start = time.perf_counter()
    ask(putter, b"/type=put&name=lp&data=m%d" % i)
    body = answer(waiter)
    times.append(time.perf_counter() - start)
    answer(putter)
    assert b'"state":1' in body, body
times.sort()
print("%.3f %.3f" % (times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000))
PY
)"
  note "put to waiting get: median ${latency% *} ms, p99 ${latency#* } ms (1,000 rounds)"
  stop_server

  # Put, get and see with and without 10,000 waiting gets connected.
  local with
  for with in 0 10000; do
    mkdir -p "$work/waiters-$with"
    # Room for the waiters beside wrk's connections.
    server_flags="--max-connections $((with + 1000))"
    start_server "$work/waiters-$with"
    server_flags=""
    cpu_pids=("$server_pid")
    local holder=""
    if [ "$with" -gt 0 ]; then
      python3 - "${url#http://}" "$with" "$work/waiters-$with/ready" <<'PY' &
import socket, sys, time, resource
host, port = sys.argv[1].rsplit(":", 1)
n = int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(n):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /type=get&name=idle%d&wait=60 HTTP/1.1\r\nHost: b\r\n\r\n" % (i % 100))
    held.append(s)
open(sys.argv[3], "w").close()
time.sleep(55)
PY
      holder=$!
      for _ in $(seq 600); do [ -e "$work/waiters-$with/ready" ] && break; sleep 0.1; done
      note "$with waiting gets connected, RSS $(mb "$(kb_of "$server_pid" VmRSS)") MB"
    fi
    local o
    for o in put get see; do
      run_wrk "waiters-$with-$o" "$THREADS" "$CONNECTIONS" "$D" QS_OP="$o" QS_QUEUES=1 \
        QS_PREFIX=w QS_TAG="w$with"
      row "$o, 1 queue, $with waiting gets"
    done
    [ -n "$holder" ] && kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null || true
    stop_server
  done
}

# ------------------------------------------------------ batch put and get
# Messages per second: single puts of 100-byte bodies against batch puts of
# 100 of them, then single gets against gets of up to 100 (count=100) on
# what each stored. A server without count= answers one message per get,
# which the messages/s show.
batch_phase() {
  local size=100 bytes=100
  mkdir -p "$work/batch"
  server_flags="--body-data"
  start_server "$work/batch"
  server_flags=""
  cpu_pids=("$server_pid")
  # messages/s of the last run: the messages its answers carried over its time.
  batch_rate() {
    local m
    m="$(awk '/^qs-messages/ {print $2}' "$work/wrk-$1.out")"
    awk -v m="${m:-0}" -v n="$r_requests" -v r="$r_rps" \
      'BEGIN {printf "%.0f", (n > 0 ? m * r / n : 0)}'
  }
  local single batched
  run_wrk batch-single-put "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=putbody QS_BODY_BYTES="$bytes" QS_QUEUES=1 QS_PREFIX=single
  row "put, ${bytes}-byte bodies, 1 queue"
  check_answers "single put"
  # A single put's answer carries no count: one message each.
  single="$(awk -v s="$r_state1" -v n="$r_requests" -v r="$r_rps" \
    'BEGIN {printf "%.0f", (n > 0 ? s * r / n : 0)}')"
  run_wrk batch-put "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=putbatch QS_BATCH="$size" QS_BODY_BYTES="$bytes" QS_QUEUES=1 QS_PREFIX=batched
  row "batch put, ${size} x ${bytes}-byte bodies, 1 queue"
  check_answers "batch put"
  batched="$(batch_rate batch-put)"
  note "batch put: $(commas "$batched") messages/s in batches of $size against" \
    "$(commas "$single") messages/s by single puts" \
    "($(awk -v a="$batched" -v b="$single" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')x)"
  run_wrk batch-single-get "$THREADS" "$CONNECTIONS" "$D" QS_OP=get QS_QUEUES=1 QS_PREFIX=single
  row "get, ${bytes}-byte bodies, 1 queue"
  single="$(batch_rate batch-single-get)"
  run_wrk batch-get "$THREADS" "$CONNECTIONS" "$D" \
    QS_OP=getbatch QS_BATCH="$size" QS_QUEUES=1 QS_PREFIX=batched
  row "get count=${size}, 1 queue"
  batched="$(batch_rate batch-get)"
  note "batch get: $(commas "$batched") messages/s with count=$size against" \
    "$(commas "$single") messages/s by single gets" \
    "($(awk -v a="$batched" -v b="$single" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')x;" \
    "gets that found the queue empty carry no message)"
  stop_server
}

# ------------------------------------------------- CPU per request, 1 thread
# What one request costs the server against what nginx's fixed 200 costs,
# both on one thread so that neither spreads its work: nginx with one worker
# (see requests, answered "ok"), then the server with --threads 1 (see, put
# and get on 1 queue; the gets replay the puts). Then the same with nginx
# running a worker per core and the server its default threads (one per
# core), for their throughput. Each nginx run comes right before the server
# runs it is compared with, so that both meet the same load on the machine.
cpu_phase() {
  local workers port i op label shares ratios nginx_cpu nginx_rps
  for workers in 1 "$(nproc)"; do
    start_nginx "$work/cpu-nginx$workers" "$workers"
    mapfile -t cpu_pids < <(ps -o pid= --ppid "$nginx_pid" | tr -d ' ')
    say "cpu: nginx fixed 200, $workers worker(s)"
    run_wrk "cpu-nginx$workers" "$THREADS" "$CONNECTIONS" "$D" QS_OP=see
    nginx_cpu="$r_cpu_us"
    nginx_rps="$r_rps"
    rows+=("$(printf '| %-48s | %10s | %5s | %8s | %10s | %7s | %8s |' \
      "nginx fixed 200, $workers worker(s)" "$r_rps" "-" "$r_p99" "$r_cpu_us" "-" "-")")
    stop_nginx

    mkdir -p "$work/cpu-$workers"
    if [ "$workers" = 1 ]; then
      server_flags="--threads 1"
      label="1 queue, --threads 1"
    else
      server_flags=""  # the default: one thread per core
      label="1 queue, default threads ($workers)"
    fi
    start_server "$work/cpu-$workers"
    server_flags=""
    cpu_pids=("$server_pid")
    say "cpu: see, put, get on $label"
    ratios=""
    for op in see put get; do
      if [ "$op" = get ]; then
        timed_ok=1
        run_wrk "cpu-$workers-get" "$THREADS" "$CONNECTIONS" "$D" \
          QS_OP=get QS_QUEUES=1 QS_PREFIX="cpu-$workers-" QS_SHARES="$shares"
        timed_ok=0
      else
        run_wrk "cpu-$workers-$op" "$THREADS" "$CONNECTIONS" "$D" \
          QS_OP="$op" QS_QUEUES=1 QS_PREFIX="cpu-$workers-" QS_TAG="cpu-$workers"
      fi
      row "$op, $label" -
      if [ "$op" != see ]; then check_answers "$op, $label"; fi
      if [ "$op" = put ]; then shares="$r_shares"; fi
      if [ "$workers" = 1 ]; then
        ratios+="${ratios:+, }$op $r_cpu_us µs ($(awk -v a="$r_cpu_us" -v b="$nginx_cpu" \
          'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')x)"
      else
        ratios+="${ratios:+, }$op $r_rps/s ($(awk -v a="$r_rps" -v b="$nginx_rps" \
          'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')x)"
      fi
    done
    if [ "$workers" = 1 ]; then
      note "CPU per request on one thread: nginx (1 worker) $nginx_cpu µs; $ratios"
    else
      note "throughput with $workers threads against nginx with $workers workers" \
        "($nginx_rps/s): $ratios"
    fi
    stop_server
  done
}

began="$(date +%s)"
nginx_ceiling
for p in "${PHASES[@]}"; do
  case "$p" in
    q1) queues_phase q1 1 "1 queue" ;;
    q10k) queues_phase q10k 10000 "10,000 queues" ;;
    unused) unused_phase ;;
    rss1k) rss1k_phase ;;
    rss100k) rss100k_phase ;;
    restart) restart_phase ;;
    fsync) fsync_phase ;;
    bodies) bodies_phase ;;
    batch) batch_phase ;;
    cpu) cpu_phase ;;
  esac
done

echo
echo "QueueServer $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores;" \
  "wrk ${THREADS} threads, ${CONNECTIONS} keep-alive connections, 127.0.0.1;" \
  "${D} s a timed phase; counts x${SCALE}; took $(($(date +%s) - began)) s"
echo
dashes() { printf -- '-%.0s' $(seq "$1"); }
printf '| %-48s | %10s | %5s | %8s | %10s | %7s | %8s |\n' \
  "phase" "requests/s" "ratio" "p99 ms" "CPU µs/req" "RSS MB" "peak MB"
printf '|%s|%s:|%s:|%s:|%s:|%s:|%s:|\n' "$(dashes 50)" "$(dashes 11)" "$(dashes 6)" \
  "$(dashes 9)" "$(dashes 11)" "$(dashes 8)" "$(dashes 9)"
for r in "${rows[@]}"; do echo "$r"; done
echo
for n in "${notes[@]}"; do echo "- $n"; done
