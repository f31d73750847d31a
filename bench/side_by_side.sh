#!/usr/bin/env bash
# velkaroute, dnsmasq as a cache-less forwarder and the direct path, side by
# side in one run inside the test namespace; both proxies on the same 2 CPUs.
# Needs root, 9 CPUs, dnsperf and dnsmasq. About three minutes; every load is
# bounded and the whole run stops by itself.
#   bench/side_by_side.sh [BUILD_DIR] [side_by_side.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j6 --target velkaroute fake_upstream >/dev/null
exec timeout 900 "$root/scripts/netns-run.sh" python3 "$root/bench/side_by_side.py" --build "$build" "${@:2}"
