#!/usr/bin/env bash
# The heaviest flood of bench/name_flood.py (--distinct 8: every name asked
# for A and AAAA, each answered with 8 addresses of its own that no probe
# reaches) against a 32-bit router build under qemu-user, inside the test
# namespace. Prints the guest's resident size alone: qemu places a 32-bit
# guest's memory below 4 GB and its own code and buffers above, so the sum
# of the resident pages below 4 GB is what the router's process would hold.
# Needs root, qemu-user-static and dnsperf; bounded, it stops by itself.
#   bench/name_flood_router.sh [ROUTER_BUILD_DIR (build-mipsel)] [NAMES (300000)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" != --inside ]]; then
  build=${1:-$root/build-mipsel}
  cmake --build "$root/build" -j4 --target fake_upstream >/dev/null
  cmake --build "$build" -j4 --target velkaroute >/dev/null
  exec timeout 900 "$root/scripts/netns-run.sh" bash "$0" --inside "$build" "${2:-300000}"
fi
build=$2
names=$3
[[ "${VR_IN_TEST_NETNS:-}" == 1 ]] || { echo "name_flood_router: only inside the test namespace" >&2; exit 2; }

kind=$(file -b "$build/velkaroute")
case "$kind" in
  *"LSB"*"MIPS"*) emulator=(qemu-mipsel-static -cpu 24Kc) ;;
  *"MSB"*"MIPS"*) emulator=(qemu-mips-static -cpu 24Kc) ;;
  *"32-bit"*"ARM"*) emulator=(qemu-arm-static) ;;
  *) echo "name_flood_router: not a 32-bit router build: $kind" >&2; exit 2 ;;
esac

work=$(mktemp -d)
children=()
cleanup() {
  ((${#children[@]} == 0)) || kill "${children[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 -c "
import sys
for i in range(int(sys.argv[1])):
    print(f'n{i}.flood.example A')
    print(f'n{i}.flood.example AAAA')" "$names" >"$work/names"
# The proxy's first upstream, as in bench/side_by_side.py.
taskset -c 6,7 "$root/build/bench/fake_upstream" 119.29.29.29 53 198.18.0.1 --distinct 8 >"$work/upstream" &
children+=($!)
taskset -c 2,3 "${emulator[@]}" "$build/velkaroute" -E 2>/dev/null &
proxy=$!
children+=("$proxy")
for _ in $(seq 100); do
  ss -lun | grep -q ':8287 ' && break
  sleep 0.1
done

guest_kib() {
  awk '/^[0-9a-f]+-/ { split($1, range, "-"); low = length(range[1]) <= 8 }
       /^Rss:/ { if (low) sum += $2 }
       END { print sum + 0 }' "/proc/$proxy/smaps"
}

start=$(guest_kib)
taskset -c 8,9 dnsperf -s 127.0.0.1 -p 8287 -d "$work/names" -n 1 -l 600 -c 8 -T 2 -t 2 -q 100 >"$work/perf" 2>&1 &
perf=$!
peak=$start
while kill -0 "$perf" 2>/dev/null; do
  now=$(guest_kib)
  ((now > peak)) && peak=$now
  sleep 0.5
done
wait "$perf" || true
end=$(guest_kib)
sleep 12
after=$(guest_kib)
qps=$(awk '/Queries per second:/ { print $4 }' "$work/perf")
completed=$(awk '/Queries completed:/ { print $3 }' "$work/perf")
echo "{\"build\": \"$(basename "$build")\", \"names\": $names, \"completed\": ${completed:-0}, \"qps\": ${qps:-0}," \
  "\"guest_start_kib\": $start, \"guest_peak_kib\": $peak, \"guest_at_end_kib\": $end, \"guest_12s_after_kib\": $after}"
