#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the concurrency
# tests under ThreadSanitizer, the whole suite without the window under
# AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite, then each
# fuzz target for 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs="$(nproc)"

# Threads sharing the state table, files and queues, checked for data races.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=thread \
  -DQS_BUILD_WINDOW=OFF >/dev/null
cmake --build build-tsan --target support_test queue_test -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'Concurrent'

# Memory errors and undefined behaviour anywhere, the real server included.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=address,undefined \
  -DQS_BUILD_WINDOW=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The parsers and the line reader on inputs nobody wrote by hand.
scripts/fuzz.sh 20
