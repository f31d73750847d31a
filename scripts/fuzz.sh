#!/bin/sh
# Builds the fuzz targets in build-fuzz/ and runs the DNS message fuzzer for
# SECONDS (default 45) on a scratch copy of the checked-in corpus. Exits
# non-zero on a crash, a sanitizer report or a round-trip mismatch.
set -eu
seconds=${1:-45}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DVR_FUZZ=ON -DVR_TESTS=OFF -DVR_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_dns_message -j8

corpus="$build/corpus/dns_message"
rm -rf "$corpus"
mkdir -p "$corpus" "$build/artifacts"
cp "$root"/fuzz/corpus/dns_message/* "$corpus"/

"$build/fuzz/fuzz_dns_message" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$corpus"
