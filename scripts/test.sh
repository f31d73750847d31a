#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite. Everything that
# opens a socket runs inside private network namespaces (scripts/netns-run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
jobs=$(( cores > 8 ? 8 : cores ))

scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"

# The sanitized suites take longest; with cores to spare they run beside the
# other steps, on half of the cores, and show their output when they end.
beside=scripts/test.d/sanitizers.sh
beside_pid=
if (( cores >= 8 )) && [[ -e "$beside" ]]; then
  beside_log=$(mktemp)
  VR_CORES=$(( cores / 2 )) bash "$beside" >"$beside_log" 2>&1 &
  beside_pid=$!
  # Never left running, whatever fails first.
  trap 'wait "$beside_pid" 2>/dev/null || true; rm -f "$beside_log"' EXIT
fi

for step in scripts/test.d/*.sh; do
  [[ -e "$step" ]] || continue
  [[ "$step" == "$beside" && -n "$beside_pid" ]] && continue
  echo "== $step"
  bash "$step"
done

echo "== unit and end-to-end tests"
scripts/netns-run.sh ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

if [[ -n "$beside_pid" ]]; then
  echo "== $beside (beside the others)"
  status=0
  wait "$beside_pid" || status=$?
  cat "$beside_log"
  exit "$status"
fi
