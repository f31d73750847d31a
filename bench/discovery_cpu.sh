#!/usr/bin/env bash
# The CPU and instructions of one first-sight discovery with every lookup
# made, against dnsmasq on the same CPUs, inside the test namespace. Needs
# root, CPUs 9-12 and dnsmasq; about a minute and a half, every batch bounded and the
# whole run stops by itself.
#   bench/discovery_cpu.sh [BUILD_DIR] [discovery_cpu.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j6 --target velkaroute fake_upstream >/dev/null
exec timeout 600 "$root/scripts/netns-run.sh" python3 "$root/bench/discovery_cpu.py" --build "$build" "${@:2}"
