#!/bin/bash
# Runs the IPv6 real-peer tests of the host test binary inside a network
# namespace of their own: the stack on a tap interface; radvd, dnsmasq,
# socat and ping as its peers. Everything made here is removed on exit, also on
# failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_ipv6.sh path/to/zuvo_tests}

if [ "$(id -u)" != 0 ]; then
  echo "tap_ipv6: skipped: needs root to create a network namespace"
  exit 77
fi
for tool in ip socat dnsmasq radvd ping; do
  if ! command -v $tool >/dev/null; then
    echo "tap_ipv6: skipped: $tool is not installed"
    exit 77
  fi
done

ns=zuvo-ipv6-$$
cleanup() { ip netns del "$ns" 2>/dev/null; }
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ns" || { echo "tap_ipv6: cannot create namespace $ns"; exit 1; }
ZUVO_TAP_IFNAME=ztap6 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapIpv6.*' 2>&1
