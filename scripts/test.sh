#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite. Everything that
# opens a socket runs inside private network namespaces (scripts/netns-run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"

for step in scripts/test.d/*.sh; do
  [[ -e "$step" ]] || continue
  echo "== $step"
  bash "$step"
done

echo "== unit and end-to-end tests"
scripts/netns-run.sh ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
