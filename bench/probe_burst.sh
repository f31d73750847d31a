#!/usr/bin/env bash
# Runs the probe burst benchmark inside the test namespace (needs root).
#   bench/probe_burst.sh [BUILD_DIR] [COUNT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
exec "$root/scripts/netns-run.sh" "$build/bench/probe_burst" "${@:2}"
