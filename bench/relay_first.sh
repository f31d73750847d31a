#!/usr/bin/env bash
# Known names' latency during discoveries and the refresh wave, and q/s at
# <= 1 % loss on 1, 2 and 4 CPUs: velkaroute and dnsmasq side by side in one
# run inside the test namespace. Needs root, 11 CPUs (13 with --together), dnsperf
# and dnsmasq.
# About ten minutes with the defaults; every load is bounded and the whole
# run stops by itself.
#   bench/relay_first.sh [BUILD_DIR] [relay_first.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j4 --target velkaroute fake_upstream >/dev/null
exec timeout 1500 "$root/scripts/netns-run.sh" python3 "$root/bench/relay_first.py" --build "$build" "${@:2}"
