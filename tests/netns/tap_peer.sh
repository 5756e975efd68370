#!/bin/bash
# Runs the tap-peer tests of the host test binary inside a network namespace
# of their own: the stack on a tap interface, the Linux kernel as its peer.
# Everything made here is removed on exit, also on failure. Exit 77 (skip)
# when not root or when the tools are missing.
set -u
bin=${1:?usage: tap_peer.sh path/to/zuvo_tests}
me=tap_peer
. "$(dirname "$0")/lib.sh"

need_root "a network namespace"
need_tools ip arping socat

ns=zuvo-tap-$$
cleanup() { remove_namespace "$ns"; }
cleanup_on_exit

add_namespace
ZUVO_TAP_IFNAME=ztap0 timeout 120 ip netns exec "$ns" "$bin" --gtest_filter='TapPeer.*' 2>&1
