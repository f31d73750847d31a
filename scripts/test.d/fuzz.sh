#!/usr/bin/env bash
# The DNS codec fuzzer, for a bounded time; it opens no sockets.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/fuzz.sh 45 2>&1 | tail -n 12
