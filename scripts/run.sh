#!/usr/bin/env bash
# Installs what is missing, builds velkaroute and starts it under its
# supervisor. Arguments go to velkaroute ("-P53" serves on port 53).
set -euo pipefail
# Installing and the ICMP probe's raw sockets need root: as root it goes on,
# otherwise it asks sudo.
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "run.sh: run it as root" >&2; exit 2; }
  exec sudo -- "$0" "$@"
fi
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVR_TESTS=OFF -DVR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velkaroute
exec build/velkaroute "$@"
