#!/bin/bash
# Runs the IPv6 real-peer tests of the host test binary inside a network
# namespace of their own: the stack on a tap interface; radvd, dnsmasq,
# socat and ping as its peers. Everything made here is removed on exit, also on
# failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_ipv6.sh path/to/zuvo_tests}
me=tap_ipv6
. "$(dirname "$0")/lib.sh"

need_root "a network namespace"
need_tools ip socat dnsmasq radvd ping

ns=zuvo-ipv6-$$
cleanup() { remove_namespace "$ns"; }
cleanup_on_exit

add_namespace
ZUVO_TAP_IFNAME=ztap6 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapIpv6.*' 2>&1
