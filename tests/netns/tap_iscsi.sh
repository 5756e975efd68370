#!/bin/bash
# Runs the iSCSI tests of the host test binary against tgtd: the stack on a
# tap interface in a network namespace of its own (10.79.0.2, the kernel side
# 10.79.0.1), tgtd exporting a disk image as LUN 1 of a target that demands
# mutual CHAP. Everything made here is removed on exit, also on failure.
# Exit 77 (skip) when not root or when a tool is missing.
#
#   tap_iscsi.sh path/to/zuvo_tests
set -u
bin=${1:?usage: tap_iscsi.sh path/to/zuvo_tests}
me="tap_iscsi"

. "$(dirname "$0")/lib.sh"

need_root "network namespaces"
need_tools ip head tgtd tgtadm

ns=zuvo-iscsi-$$
port=$((20000 + $$ % 10000))  # tgtd's control port, private to this run
work=$(mktemp -d /tmp/zuvo-iscsi.XXXXXX)
chmod 755 "$work"

cleanup() {
  kill_pidfiles
  remove_namespace "$ns"
  rm -rf "$work"
}
cleanup_on_exit

adm() { in_ns tgtadm -C "$port" --lld iscsi "$@"; }

ip netns add "$ns" || { echo "$me: cannot create namespace $ns"; exit 1; }
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
in_ns ip link set lo up
in_ns ip tuntap add dev ztap0 mode tap || { echo "$me: cannot create the tap"; exit 1; }
in_ns ip addr add 10.79.0.1/24 dev ztap0
in_ns ip link set ztap0 up

head -c 1048576 /dev/urandom >"$work/disk.img"
# Started by "ip netns exec" itself (not a shell function, whose $! would be
# a subshell), so the pid recorded is tgtd's.
ip netns exec "$ns" tgtd -f -C "$port" </dev/null >>"$work/tgtd.log" 2>&1 &
echo $! >"$work/tgtd.pid"
for _ in 1 2 3 4 5 6 7 8 9 10; do
  adm --mode target --op show >/dev/null 2>&1 && break
  sleep 0.3
done
set -e
adm --mode target --op new --tid 1 -T iqn.2026-01.test.zuvo:disk
adm --mode logicalunit --op new --tid 1 --lun 1 -b "$work/disk.img"
adm --mode target --op bind --tid 1 -I ALL
adm --mode account --op new --user zuvo-init --password init-secret-123
adm --mode account --op new --user zuvo-target --password targ-secret-456
adm --mode account --op bind --tid 1 --user zuvo-init
adm --mode account --op bind --tid 1 --user zuvo-target --outgoing
set +e

export ZUVO_TAP_IFNAME=ztap0 ZUVO_PEER_DIR="$work"
timeout 100 ip netns exec "$ns" "$bin" --gtest_filter='PeerIscsi.*' 2>&1
rc=$?
if [ $rc != 0 ]; then echo "---- tgtd.log"; tail -n 40 "$work/tgtd.log"; fi
exit $rc
