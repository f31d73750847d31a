#!/bin/sh
# Builds the fuzz targets in build-fuzz/ and runs each fuzzer (the DNS codec, the TCP
# message framing, the parsers of outside text) for
# SECONDS (default 45) on a scratch copy of the checked-in corpus. Exits
# non-zero on a crash, a sanitizer report or a round-trip mismatch.
set -eu
seconds=${1:-45}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DVR_FUZZ=ON -DVR_TESTS=OFF -DVR_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_dns_message fuzz_text_parsers fuzz_tcp_framing -j8

for target in dns_message text_parsers tcp_framing; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$build/artifacts"
  cp "$root"/fuzz/corpus/$target/* "$corpus"/
  echo "fuzz: $target for $seconds s"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus"
done
