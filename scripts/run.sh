#!/usr/bin/env bash
# Installs what is missing, builds in Release, and starts QueueServer headless.
# Extra arguments go to the server (default: --port 801, data beside the binary).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target queueserver -j"$(nproc)"
exec build/queueserver --headless "$@"
