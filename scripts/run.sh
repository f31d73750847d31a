#!/usr/bin/env bash
# Installs what is missing, builds velkaroute and starts it under its
# supervisor. Arguments go to velkaroute ("-P53" serves on port 53).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVR_TESTS=OFF -DVR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velkaroute
exec build/velkaroute "$@"
