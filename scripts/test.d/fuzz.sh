#!/usr/bin/env bash
# The fuzzers of the DNS codec and of the parsers of outside text, each for a
# bounded time; they open no sockets.
set -euo pipefail
cd "$(dirname "$0")/../.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! scripts/fuzz.sh 30 >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^fuzz:|stat::number_of_executed_units' "$log"
