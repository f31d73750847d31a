#!/usr/bin/env bash
# A flood of distinct names beside one known name, velkaroute and dnsmasq
# side by side in one run inside the test namespace. Needs root, 13 CPUs,
# dnsperf and dnsmasq. Every load is bounded and the run stops by itself.
#   bench/name_flood.sh [BUILD_DIR] [name_flood.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
# --hold S keeps the proxies S seconds longer than the run's own bound.
hold=0
args=("${@:2}")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [[ "${args[i]}" == --hold ]]; then hold=${args[i + 1]:-0}; fi
done
cmake --build "$build" -j4 --target velkaroute fake_upstream >/dev/null
exec timeout $((900 + hold)) "$root/scripts/netns-run.sh" python3 "$root/bench/name_flood.py" --build "$build" "${@:2}"
