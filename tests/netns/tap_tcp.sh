#!/bin/bash
# Runs the TCP and DNS real-peer tests of the host test binary inside a
# network namespace of their own: the stack on a tap interface, socat and
# dnsmasq as its peers. Everything made here is removed on exit, also on
# failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_tcp.sh path/to/zuvo_tests}

if [ "$(id -u)" != 0 ]; then
  echo "tap_tcp: skipped: needs root to create a network namespace"
  exit 77
fi
for tool in ip socat dnsmasq; do
  if ! command -v $tool >/dev/null; then
    echo "tap_tcp: skipped: $tool is not installed"
    exit 77
  fi
done

ns=zuvo-tcp-$$
cleanup() { ip netns del "$ns" 2>/dev/null; }
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ns" || { echo "tap_tcp: cannot create namespace $ns"; exit 1; }
ZUVO_TAP_IFNAME=ztap1 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapTcp.*' 2>&1
