#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace that holds
# only lo, with the system's built-in peers as local addresses on lo. Nothing
# inside can reach an address outside this machine.
#   scripts/netns-run.sh COMMAND [ARGS...]
set -euo pipefail

# Every call makes a namespace of its own, also from inside another one, so
# tests that each start the proxy on its fixed port can run side by side.
if [[ "${1:-}" != --inside ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "netns-run: needs root (unshare --net --mount)" >&2
    exit 2
  fi
  exec unshare --net --mount -- "$0" --inside "$@"
fi
shift
export VR_IN_TEST_NETNS=1

mount --make-rprivate /
# sysfs shows the interfaces of the namespace that mounted it.
mount -t sysfs sysfs /sys
links=$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//')
if [[ "$links" != "lo" ]]; then
  echo "netns-run: the namespace holds more than lo: $links" >&2
  exit 2
fi
ip link set lo up

# Upstream resolvers, the DNS-over-TCP resolver table, the HTTP DNS services.
test_addresses=(
  119.29.29.29 8.8.8.8 223.6.6.6 192.0.2.53
  208.67.222.222 114.114.114.114 223.5.5.5 219.232.32.99 222.18.224.1
  222.199.6.1 168.95.192.1 210.76.0.2 60.10.57.234 221.232.129.35
  218.69.96.12 202.106.84.253 219.222.48.5 60.191.123.52 211.161.103.214
  202.175.113.124 202.180.160.1 187.130.63.137 137.82.1.1 204.70.127.127
  205.171.2.65 210.48.77.69 212.77.217.193 180.92.170.100 202.248.20.133
  202.56.128.30 219.252.0.1 103.22.248.62 183.78.169.111 110.35.78.66
)
for address in "${test_addresses[@]}"; do
  ip addr add "$address/32" dev lo
done

# The system resolver sees a test hosts file and a resolver on loopback.
etc=$(mktemp -d)
printf '127.0.0.1 localhost\n192.0.2.53 dns.alidns.com\n198.51.100.80 dual.test\n2001:db8::80 dual.test\n' >"$etc/hosts"
printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$etc/resolv.conf"
mount --bind "$etc/hosts" /etc/hosts
mount --bind "$etc/resolv.conf" /etc/resolv.conf

if ip route show table all | grep -q '^default'; then
  echo "netns-run: a default route exists" >&2
  exit 2
fi
exec "$@"
