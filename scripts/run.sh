#!/usr/bin/env bash
# Installs what is missing, builds in Release, and starts QueueServer:
# headless by default, or with its desktop window when the first argument
# is --window. Other arguments go to the server (default: port 801, data
# beside the binary in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--headless)
if [ "${1:-}" = "--window" ]; then
  mode=()
  shift
fi
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target queueserver -j"$(nproc)"
exec build/queueserver "${mode[@]}" "$@"
