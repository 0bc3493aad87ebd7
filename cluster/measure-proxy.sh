#!/usr/bin/env bash
# What the proxy costs per request: wrk against one node directly and against
# the same node through nginx from cluster/nginx.conf.template (a ring of
# that one node), see requests on an existing queue, 2 threads, 50 keep-alive
# connections. The two alternate ROUNDS times so that both meet the same
# background load; every run is printed, then the medians.
#
# Usage: cluster/measure-proxy.sh [SECONDS] [ROUNDS] [--binary PATH]
#   SECONDS  length of each wrk run (default 5)
#   ROUNDS   direct/proxy pairs (default 3)
#   --binary the queueserver program (default: a Release build in build-release/)
# All traffic goes to 127.0.0.1; every process started is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary=""
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    -h|--help) sed -n '/^# Usage:/,/^# All traffic/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) [[ "$1" =~ ^[1-9][0-9]*$ ]] || { echo "unknown argument: $1" >&2; exit 2; }
       positional+=("$1"); shift ;;
  esac
done
seconds="${positional[0]:-5}"
rounds="${positional[1]:-3}"
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh --bench" >&2; exit 2; }
nginx="$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx || true)"
[ -n "$nginx" ] || { echo "nginx is missing: scripts/install-deps.sh --bench" >&2; exit 2; }
if [ -z "$binary" ]; then
  cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_WINDOW=OFF >/dev/null
  cmake --build "$root/build-release" --target queueserver -j2 >/dev/null
  binary="$root/build-release/queueserver"
fi

work="$(mktemp -d /tmp/qs-proxy-cost-XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/node"
"$binary" --headless --bind 127.0.0.1 --port 0 --dir "$work/node" >"$work/node.log" 2>&1 &
pids+=("$!")
node=""
for _ in $(seq 200); do
  node="$(grep -m1 -o 'listening on .*' "$work/node.log" | cut -d' ' -f3 || true)"
  [ -n "$node" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
[ -n "$node" ] || { cat "$work/node.log" >&2; exit 1; }
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
proxy="127.0.0.1:$port"
python3 "$root/cluster/qscluster.py" render --prefix "$work/proxy" --listen "$proxy" --ring "$node" >/dev/null
"$nginx" -p "$work/proxy" -c "$work/proxy/nginx.conf" >"$work/proxy.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do
  curl -s -m 2 -o /dev/null "http://$proxy/" && break
  sleep 0.05
done
curl -s -m 5 -o /dev/null "http://$node/type=put&name=bench&data=x"

node_pid="${pids[0]}"
nginx_pid="${pids[1]}"
clk_tck="$(getconf CLK_TCK)"
# cpu_ticks PID...: user + system clock ticks of the processes so far.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# run_wrk TARGET: prints "requests/s p99-ms node-us nginx-us", the last two
# the CPU time of the node and of nginx's workers per request.
run_wrk() {
  local workers n0 x0 n1 x1
  mapfile -t workers < <(ps -o pid= --ppid "$nginx_pid" | tr -d ' ')
  n0="$(cpu_ticks "$node_pid")"; x0="$(cpu_ticks "${workers[@]}")"
  timeout $((seconds + 30)) wrk -t2 -c50 -d"${seconds}s" --latency "http://$1/type=see&name=bench" >"$work/wrk.out"
  n1="$(cpu_ticks "$node_pid")"; x1="$(cpu_ticks "${workers[@]}")"
  awk -v nt=$((n1 - n0)) -v xt=$((x1 - x0)) -v hz="$clk_tck" '
       /requests in/ {total = $1}
       /^Requests\/sec:/ {rps = $2}
       $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000}
                    else if (v ~ /ms$/) {sub(/ms$/, "", v)}
                    else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}
                    p99 = v}
       / Socket errors|Non-2xx/ {bad = 1}
       END {printf "%d %.2f %.1f %.1f%s\n", rps, p99, nt / hz * 1e6 / total, xt / hz * 1e6 / total,
                   bad ? " (errors: see wrk)" : ""}' "$work/wrk.out"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; nginx workers: auto"
direct=()
proxied=()
for r in $(seq "$rounds"); do
  d="$(run_wrk "$node")"; direct+=("$d")
  p="$(run_wrk "$proxy")"; proxied+=("$p")
  read -r dr dp dn _ <<<"$d"
  read -r pr pp pn px _ <<<"$p"
  echo "round $r: direct $dr req/s, p99 $dp ms, node ${dn} us CPU/req | through the proxy $pr req/s," \
       "p99 $pp ms, node ${pn} + nginx ${px} us CPU/req"
done
# median FIELD LIST...: the median of one field over the runs.
median() {
  local f="$1"; shift
  printf '%s\n' "$@" | cut -d' ' -f"$f" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
awk -v dr="$(median 1 "${direct[@]}")" -v pr="$(median 1 "${proxied[@]}")" \
    -v dp="$(median 2 "${direct[@]}")" -v pp="$(median 2 "${proxied[@]}")" \
    -v dn="$(median 3 "${direct[@]}")" -v pn="$(median 3 "${proxied[@]}")" \
    -v px="$(median 4 "${proxied[@]}")" 'BEGIN {
  printf "median: direct %d req/s, p99 %.2f ms, node %.1f us CPU/req\n", dr, dp, dn
  printf "        through the proxy %d req/s, p99 %.2f ms, node %.1f + nginx %.1f us CPU/req\n", pr, pp, pn, px
  printf "the proxy: %+.0f%% requests/s, %+.2f ms p99, %+.1f us CPU per request\n",
         (pr / dr - 1) * 100, pp - dp, pn + px - dn
}'
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
