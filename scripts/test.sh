#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the concurrency
# tests (the HTTP server's included) under ThreadSanitizer, the whole suite
# without the window under AddressSanitizer and UndefinedBehaviorSanitizer,
# the whole suite, then each fuzz target for 20 seconds. Warnings are errors
# in each build.
set -euo pipefail
cd "$(dirname "$0")/.."

# A merge left half done (conflict markers in any tracked file) fails at
# once, before anything is built. Outside a git checkout there is nothing
# tracked to look at. safe.directory: a checkout owned by another user (as
# in a CI container) is still searched.
if git -c safe.directory="$PWD" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  status=0
  git -c safe.directory="$PWD" grep -n -I -E '^(<{7}|>{7}|[|]{7})( |$)|^={7}$' -- . || status=$?
  if [ "$status" -eq 0 ]; then
    echo "test.sh: merge-conflict markers in tracked files (above)" >&2
    exit 1
  elif [ "$status" -ne 1 ]; then
    echo "test.sh: could not search the tracked files for conflict markers" >&2
    exit 1
  fi
else
  echo "test.sh: not a git checkout; the conflict-marker check is skipped" >&2
fi
scripts/install-deps.sh --test
jobs="$(nproc)"

# Threads sharing the state table, files and queues, the syncs of one round
# running side by side, and answers crossing threads in the HTTP server,
# checked for data races.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=thread \
  -DQS_BUILD_WINDOW=OFF -DQS_WERROR=ON >/dev/null
cmake --build build-tsan --target support_test queue_test http_server_test -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'Concurrent|HttpServer|DiskSync'

# Memory errors and undefined behaviour anywhere, the real server included.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=address,undefined \
  -DQS_BUILD_WINDOW=OFF -DQS_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE powercut

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The parsers and the line reader on inputs nobody wrote by hand.
scripts/fuzz.sh 20
