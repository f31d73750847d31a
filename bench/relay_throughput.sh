#!/usr/bin/env bash
# Relay throughput of velkaroute against dnsmasq and the direct path, inside
# the test namespace (needs root, 9 CPUs, dnsperf, dnsmasq and perf). Takes
# about two minutes and stops by itself.
#   bench/relay_throughput.sh [BUILD_DIR] [relay_throughput.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j8 --target velkaroute fake_upstream >/dev/null
exec timeout 600 "$root/scripts/netns-run.sh" python3 "$root/bench/relay_throughput.py" --build "$build" "${@:2}"
