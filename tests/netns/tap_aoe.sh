#!/bin/bash
# Runs the AoE tests of the host test binary against vblade: the stack on a
# tap interface bridged in a network namespace of its own, vblade exporting
# a disk image as shelf 1 slot 2 on the bridge. Everything made here is
# removed on exit, also on failure. Exit 77 (skip) when not root or when a
# tool is missing.
#
#   tap_aoe.sh path/to/zuvo_tests
set -u
bin=${1:?usage: tap_aoe.sh path/to/zuvo_tests}
me="tap_aoe"

. "$(dirname "$0")/lib.sh"

need_root "network namespaces"
need_tools ip head vblade

ns=zuvo-aoe-$$
work=$(mktemp -d /tmp/zuvo-aoe.XXXXXX)
chmod 755 "$work"

cleanup() {
  kill_pidfiles
  remove_namespace "$ns"
  rm -rf "$work"
}
cleanup_on_exit


bridged_tap "" mcast_snooping 0

# A 1 MiB disk of random bytes, exported read-write.
head -c 1048576 /dev/urandom >"$work/disk.img"
ip netns exec "$ns" vblade 1 2 br0 "$work/disk.img" </dev/null >>"$work/vblade.log" 2>&1 &
echo $! >"$work/vblade.pid"
sleep 0.3
if ! kill -0 "$(head -n1 "$work/vblade.pid")" 2>/dev/null; then
  echo "$me: vblade did not start"
  cat "$work/vblade.log"
  exit 1
fi

export ZUVO_TAP_IFNAME=ztap0 ZUVO_PEER_DIR="$work"
timeout 100 ip netns exec "$ns" "$bin" --gtest_filter='PeerAoe.*' 2>&1
rc=$?
if [ $rc != 0 ]; then echo "---- vblade.log"; tail -n 40 "$work/vblade.log"; fi
exit $rc
