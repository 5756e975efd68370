#!/bin/bash
# Runs the ICMP and NTP real-peer tests of the host test binary inside a
# network namespace of their own: the stack on a tap interface, the Linux
# kernel and chronyd as its peers. Everything made here is removed on exit,
# also on failure. Exit 77 (skip) when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_icmp.sh path/to/zuvo_tests}
me=tap_icmp
. "$(dirname "$0")/lib.sh"

need_root "a network namespace"
need_tools ip ping

ns=zuvo-icmp-$$
cleanup() { remove_namespace "$ns"; }
cleanup_on_exit

add_namespace
ZUVO_TAP_IFNAME=ztap2 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapIcmp.*' 2>&1
