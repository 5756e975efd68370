#!/bin/bash
# Runs the ICMP and NTP real-peer tests of the host test binary inside a
# network namespace of their own: the stack on a tap interface, the Linux
# kernel and chronyd as its peers. Everything made here is removed on exit,
# also on failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_icmp.sh path/to/zuvo_tests}

if [ "$(id -u)" != 0 ]; then
  echo "tap_icmp: skipped: needs root to create a network namespace"
  exit 77
fi
for tool in ip ping; do
  if ! command -v $tool >/dev/null; then
    echo "tap_icmp: skipped: $tool is not installed"
    exit 77
  fi
done

ns=zuvo-icmp-$$
cleanup() { ip netns del "$ns" 2>/dev/null; }
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ns" || { echo "tap_icmp: cannot create namespace $ns"; exit 1; }
ZUVO_TAP_IFNAME=ztap2 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapIcmp.*' 2>&1
