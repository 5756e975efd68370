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

skip() { echo "$me: skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root to create network namespaces"
for tool in ip head vblade; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done

ns=zuvo-aoe-$$
work=$(mktemp -d /tmp/zuvo-aoe.XXXXXX)
chmod 755 "$work"

cleanup() {
  local pid
  if [ -f "$work/vblade.pid" ]; then
    pid=$(head -n1 "$work/vblade.pid")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    sleep 0.1
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  fi
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns" || { echo "$me: cannot create namespace $ns"; exit 1; }
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
in_ns ip link set lo up
in_ns ip tuntap add dev ztap0 mode tap || { echo "$me: cannot create the tap"; exit 1; }
in_ns ip link add br0 type bridge forward_delay 0 mcast_snooping 0
in_ns ip link set ztap0 master br0
in_ns ip link set ztap0 up
in_ns ip link set br0 up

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
