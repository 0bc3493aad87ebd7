#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the concurrency
# tests (the HTTP server's included) under ThreadSanitizer, the whole suite
# without the window under AddressSanitizer and UndefinedBehaviorSanitizer,
# the whole suite, then each fuzz target for 20 seconds. Warnings are errors
# in each build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs="$(nproc)"

# Threads sharing the state table, files and queues, and answers crossing
# threads in the HTTP server, checked for data races.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=thread \
  -DQS_BUILD_WINDOW=OFF -DQS_WERROR=ON >/dev/null
cmake --build build-tsan --target support_test queue_test http_server_test -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'Concurrent|HttpServer'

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
