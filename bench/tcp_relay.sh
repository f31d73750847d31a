#!/usr/bin/env bash
# DNS over TCP through velkaroute next to dnsmasq, inside the test namespace
# (needs root, 8 CPUs, dnsperf and dnsmasq). About a minute; stops by itself.
#   bench/tcp_relay.sh [BUILD_DIR] [tcp_relay.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j6 --target velkaroute fake_upstream >/dev/null
exec timeout 300 "$root/scripts/netns-run.sh" python3 "$root/bench/tcp_relay.py" --build "$build" "${@:2}"
