#!/bin/bash
# Runs the TCP and DNS real-peer tests of the host test binary inside a
# network namespace of their own: the stack on a tap interface, socat and
# dnsmasq as its peers. Everything made here is removed on exit, also on
# failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_tcp.sh path/to/zuvo_tests}
me=tap_tcp
. "$(dirname "$0")/lib.sh"

need_root "a network namespace"
need_tools ip socat dnsmasq

ns=zuvo-tcp-$$
cleanup() { remove_namespace "$ns"; }
cleanup_on_exit

add_namespace
ZUVO_TAP_IFNAME=ztap1 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapTcp.*' 2>&1
