#!/usr/bin/env bash
# The cost of the debug log (-D) at 5 000 q/s: velkaroute with and without
# it, and dnsmasq, in one run inside the test namespace on the same CPUs.
# Needs root, 9 CPUs, dnsperf and dnsmasq. About a minute and a half; every
# load is bounded and the whole run stops by itself.
#   bench/debug_log_cost.sh [BUILD_DIR] [debug_log_cost.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j4 --target velkaroute fake_upstream >/dev/null
exec timeout 600 "$root/scripts/netns-run.sh" python3 "$root/bench/debug_log_cost.py" --build "$build" "${@:2}"
