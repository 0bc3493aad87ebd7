#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# bounded time (default 60 seconds) on a scratch copy of its seed corpus, so
# the checkout is never written. Fails on the first target that crashes or
# breaks an invariant; the input that did it is kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build build-fuzz --target qs_fuzz_targets -j"$jobs"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$PWD/build-fuzz/findings"
mkdir -p "$findings"

while IFS=$'\t' read -r name corpus; do
  mkdir -p "$scratch/$name"
  cp -R "$corpus/." "$scratch/$name/"
  echo "fuzzing $name for ${seconds}s"
  # Inputs up to 20 KiB, so the segment line reader's fuzzed lines run across
  # several of its 4 KiB blocks; a single input taking 10 s counts as a hang.
  if ! "build-fuzz/fuzz/$name" "$scratch/$name" -max_total_time="$seconds" -max_len=20480 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/$name-" -print_final_stats=1 \
      >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log"
    echo "fuzz target $name failed; the input is in $findings/" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$scratch/$name.log" |
    sed "s/^/  /"
done <build-fuzz/fuzz_targets.txt
