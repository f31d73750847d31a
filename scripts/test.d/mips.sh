#!/usr/bin/env bash
# The router build: a static, stripped 32-bit little-endian MIPS executable
# with hardware floating point. Builds it and the unit tests for mipsel and
# runs them under qemu-mipsel-static; the end-to-end tests run the MIPS
# executable inside private network namespaces (those that need the
# supervisor to start its own executable skip under emulation).
set -euo pipefail
cd "$(dirname "$0")/../.."
# What makes up the size and the cuts made are in bench/README.md ("Router
# build"); this bound is the size reached plus about 1 %, a guard against growth.
max_bytes=1045000

cmake --preset mipsel-tests >/dev/null
# A failed build fails the step: the executables of an earlier build may still be there.
if ! cmake --build --preset mipsel-tests >build-mipsel/build.log 2>&1; then
  grep -v "^\[" build-mipsel/build.log >&2
  echo "mips: the build failed" >&2
  exit 1
fi
exe=build-mipsel/velkaroute

fail() { echo "mips: $*" >&2; exit 1; }
kind=$(file -b "$exe")
[[ "$kind" == "ELF 32-bit LSB executable, MIPS, MIPS32"* ]] || fail "not a 32-bit LSB MIPS executable: $kind"
[[ "$kind" == *"statically linked"* ]] || fail "not statically linked: $kind"
[[ "$kind" == *", stripped"* ]] || fail "not stripped: $kind"
attributes=$(mipsel-linux-gnu-readelf -A "$exe")
[[ "$attributes" == *"FP ABI: Hard float"* ]] || fail "not built for hardware floating point"
size=$(stat -c %s "$exe")
echo "mips: $kind"
echo "mips: stripped size $size bytes (limit $max_bytes)"
(( size <= max_bytes )) || fail "the router executable is $size bytes, more than $max_bytes (bench/router_footprint.sh size)"
map=build-mipsel/velkaroute.map
# glibc's scanf, wide printf and message catalogues are answered by src/router/;
# one of them back in the map means a new caller reached past those answers.
for unwanted in 'libstdc++.a(ios_init.o)' 'libgtest' 'libc.a(vfscanf-internal.o)' 'libc.a(vfwprintf-internal.o)' \
  'libc.a(dcgettext.o)'; do
  if grep -qF "$unwanted" "$map"; then
    grep -F -A1 "$unwanted" "$map" | head -4 >&2
    fail "$unwanted is linked into the router executable (see $map)"
  fi
done

# Fewer at once: emulated timing is the noisiest part of the suite.
scripts/netns-run.sh ctest --test-dir build-mipsel --output-on-failure -j4 --timeout 600
