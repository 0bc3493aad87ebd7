#!/usr/bin/env bash
# A trial cluster on this machine: N queueserver nodes on 127.0.0.1, each
# with a run directory of its own, behind nginx configured from
# cluster/nginx.conf.template. Prints the proxy's address, then waits; Ctrl-C,
# SIGTERM or the end of the script stops every process it started.
#
# Usage: cluster/run-local.sh [-n NODES] [--spare S] [--port PORT] [--dir DIR]
#                             [--binary PATH] [--for SECONDS] [--keep]
#   -n NODES     nodes in the ring (default 3)
#   --spare S    further nodes started but not in the ring, ready to be added
#                with the move command printed at start (default 1)
#   --port PORT  the proxy's port (default: a free one)
#   --dir DIR    where the nodes' run directories and the proxy's directory
#                go (default: a new temporary directory)
#   --binary P   the queueserver program (default: build/queueserver,
#                build-release/ or build-dev/, whichever exists first)
#   --for SECONDS  stop by itself after this long (default 86400, a day)
#   --keep       leave DIR in place at the end (always kept when given)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

nodes=3
spare=1
port=""
dir=""
binary=""
keep=0
lifetime=86400
usage() { sed -n '/^# Usage:/,/^# *--keep/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    -n) nodes="$2"; shift 2 ;;
    --spare) spare="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --dir) dir="$2"; keep=1; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --for) lifetime="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$nodes" =~ ^[1-9][0-9]?$ ]] || { echo "-n wants 1 to 99 nodes" >&2; exit 2; }
[[ "$spare" =~ ^[0-9]$ ]] || { echo "--spare wants 0 to 9" >&2; exit 2; }
[[ "$lifetime" =~ ^[1-9][0-9]*$ ]] || { echo "--for wants a number of seconds" >&2; exit 2; }
if [ -z "$binary" ]; then
  for b in "$root/build/queueserver" "$root/build-release/queueserver" "$root/build-dev/queueserver"; do
    [ -x "$b" ] && { binary="$b"; break; }
  done
fi
[ -n "$binary" ] && [ -x "$binary" ] || { echo "no queueserver program: build it or pass --binary" >&2; exit 2; }
nginx="$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx || true)"
[ -n "$nginx" ] || { echo "nginx is missing: scripts/install-deps.sh --test" >&2; exit 2; }
if [ -z "$dir" ]; then
  dir="$(mktemp -d /tmp/qs-cluster-XXXXXX)"
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

pids=()
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_node I: a node on a port of its choosing; sets $started to its address.
start_node() {
  local run="$dir/nodes/$1" line="" i
  mkdir -p "$run"
  "$binary" --headless --bind 127.0.0.1 --port 0 --dir "$run" >"$run/out.log" 2>&1 &
  pids+=("$!")
  for i in $(seq 200); do
    line="$(grep -m1 -o 'listening on .*' "$run/out.log" || true)"
    [ -n "$line" ] && break
    kill -0 "$!" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$line" ] || { echo "node $1 did not start:" >&2; cat "$run/out.log" >&2; exit 1; }
  started="${line#listening on }"
}

ring=()
spares=()
data_dirs=()
for i in $(seq 1 $((nodes + spare))); do
  start_node "$i"
  address="$started"
  data_dirs+=("--data-dir" "$address=$dir/nodes/$i")
  if [ "$i" -le "$nodes" ]; then ring+=("$address"); else spares+=("$address"); fi
done
ring_text="$(IFS=,; echo "${ring[*]}")"

if [ -z "$port" ]; then
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
fi
python3 "$here/qscluster.py" render --prefix "$dir/proxy" --listen "127.0.0.1:$port" \
  --ring "$ring_text" >/dev/null
"$nginx" -p "$dir/proxy" -c "$dir/proxy/nginx.conf" >"$dir/proxy/out.log" 2>&1 &
pids+=("$!")
for i in $(seq 200); do
  curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$dir/proxy/out.log" >&2; exit 1; }
  sleep 0.05
done

echo "proxy listening on 127.0.0.1:$port"
echo "ring: $ring_text"
echo "run directories: $dir/nodes/1 .. $dir/nodes/$((nodes + spare)); proxy: $dir/proxy"
echo "try: curl 'http://127.0.0.1:$port/type=put&name=orders&data=hello'"
for s in "${spares[@]}"; do
  echo "spare node $s; to add it to the ring:"
  echo "  python3 $here/qscluster.py move --prefix $dir/proxy --new-ring $ring_text,$s ${data_dirs[*]}"
done
echo "Ctrl-C stops everything."
nginx_pid="${pids[-1]}"
sleep "$lifetime" &
pids+=("$!")
# Until a signal, the end of nginx or of the lifetime.
wait -n "$nginx_pid" "${pids[-1]}" 2>/dev/null || true
