#!/bin/bash
# Runs one real-server scenario of the host test binary: the stack on a tap
# interface bridged in a network namespace of its own, real DHCP and TFTP
# servers as its peers (a second server, when the scenario has one, in a
# second namespace on the same bridge, so that both can own their ports).
# Every server gets its own configuration, pid and log file under a work
# directory; everything made here is removed on exit, also on failure.
# Exit 77 (skip) when not root or when a tool is missing.
#
#   tap_servers.sh SCENARIO path/to/zuvo_tests
#   SCENARIO: dhcp proxydhcp nak priority tftp tftm loss lossresend
# ZUVO_SERVERS_LOGS=1 prints the server logs also on success;
# ZUVO_SERVERS_PCAP=FILE captures the traffic of the first namespace.
# For runs by hand of "loss" and "lossresend": ZUVO_LOSS_PERCENT (default 20) of the UDP
# datagrams dropped each way (a fixed pattern, bursts of three at most), ZUVO_LOSS_MIB=N fetches a file of N MiB, and
# ZUVO_SERVERS_TIMEOUT (seconds, default 100) bounds the test binary.
set -u
scenario=${1:?usage: tap_servers.sh SCENARIO path/to/zuvo_tests}
bin=${2:?usage: tap_servers.sh SCENARIO path/to/zuvo_tests}
me="tap_servers[$scenario]"

. "$(dirname "$0")/lib.sh"

case $scenario in
  dhcp)      filter='PeerDhcp.*';      tools="dnsmasq" ;;
  proxydhcp) filter='PeerProxyDhcp.*'; tools="dnsmasq" ;;
  nak)       filter='PeerDhcpNak.*';   tools="dhcpd" ;;
  priority)  filter='PeerPriority.*';  tools="dnsmasq" ;;
  tftp)      filter='PeerTftp.*';      tools="dnsmasq" ;;
  tftm)      filter='PeerTftm.*';      tools="atftpd" ;;
  loss)      filter='PeerTftpLoss.*';  tools="dnsmasq nft" ;;
  lossresend) filter='PeerTftpLoss.*'; tools="atftpd nft" ;;
  *) echo "$me: unknown scenario"; exit 2 ;;
esac

need_root "network namespaces"
need_tools ip head $tools

ns=zuvo-$scenario-$$
ns2=zuvo-$scenario-b-$$
work=$(mktemp -d /tmp/zuvo-servers-$scenario.XXXXXX)
chmod 755 "$work"

cleanup() {
  kill_pidfiles
  remove_namespace "$ns"
  remove_namespace "$ns2"
  rm -rf "$work"
}
cleanup_on_exit

in_ns2() { ip netns exec "$ns2" "$@"; }

# Starts a server in the background: start NAME NAMESPACE COMMAND...; its pid
# goes to $work/NAME.pid ("ip netns exec" execs the command, so $! is the
# server itself).
start() {
  local name=$1 where=$2; shift 2
  ip netns exec "$where" "$@" </dev/null >>"$work/$name.log" 2>&1 &
  echo $! >"$work/$name.pid"
}

# Waits up to two seconds for a UDP port to be bound in a namespace.
wait_udp() {
  local runner=$1 port=$2 i
  for i in $(seq 40); do
    $runner ss -Hlun "sport = :$port" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  echo "$me: nothing listens on UDP port $port"
  logs_on_failure
  exit 1
}

# The link: a persistent tap (the stack's, opened by the tests) and the
# server side on a bridge with 10.79.0.1/24.
bridged_tap 10.79.0.1/24 mcast_snooping 0

# A second server host, 10.79.0.3, on the same bridge.
add_second_host() {
  ip netns add "$ns2" || { echo "$me: cannot create namespace $ns2"; exit 1; }
  in_ns2 sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  in_ns2 ip link set lo up
  in_ns ip link add zv0 type veth peer name zv1 netns "$ns2"
  in_ns ip link set zv0 master br0
  in_ns ip link set zv0 up
  in_ns2 ip addr add 10.79.0.3/24 dev zv1
  in_ns2 ip link set zv1 up
}

# dnsmasq with nothing of the system's: dnsmasq NAME NAMESPACE IFACE OPTIONS...
dnsmasq_server() {
  local name=$1 where=$2 iface=$3; shift 3
  start "$name" "$where" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --port=0 --user=root --group=root --interface="$iface" --bind-interfaces \
    --pid-file="$work/$name.dnsmasq-pid" --dhcp-leasefile="$work/$name.leases" \
    --log-facility="$work/$name.log" --log-dhcp --no-ping "$@"
}

# The nft map of a loss pattern over 1000 datagrams: loss_pattern PERCENT SEED
# gives "i : jump lose, ..." for the indices dropped, chosen by a fixed
# generator, never more than three in a row (index 1000, never reached,
# when none is).
loss_pattern() {
  awk -v p="$1" -v x="$2" 'BEGIN {
    run = 0; sep = ""
    if (p <= 0) { printf "1000 : jump lose"; exit }
    for (i = 0; i < 1000; i++) {
      x = (x * 69069 + 1) % 4294967296
      if (int(x / 65536) % 100 < p && run < 3) { printf "%s%d : jump lose", sep, i; sep = ", "; run++ }
      else run = 0
    }
  }'
}

tftp_files() {
  mkdir -p "$work/tftp"
  head -c 1048576 /dev/urandom >"$work/tftp/big.bin"
  head -c 65000 /dev/urandom >"$work/tftp/medium.bin"
  printf 'a small file served by TFTP\n' >"$work/tftp/small.txt"
  chmod -R a+rwX "$work/tftp"
}

case $scenario in
  dhcp)
    dnsmasq_server dnsmasq "$ns" br0 --dhcp-range=10.79.0.100,10.79.0.150,255.255.255.0,10m \
      --dhcp-option=option:router,10.79.0.1 --dhcp-option=option:dns-server,10.79.0.53 \
      --dhcp-boot=boot.efi,,10.79.0.1
    wait_udp in_ns 67
    ;;
  proxydhcp)
    # The address from a plain server, the boot menu from a ProxyDHCP one.
    add_second_host
    dnsmasq_server plain "$ns2" zv1 --dhcp-range=10.79.0.100,10.79.0.150,255.255.255.0,10m
    dnsmasq_server proxy "$ns" br0 --dhcp-range=10.79.0.0,proxy,255.255.255.0 \
      --pxe-prompt="Zuvo test menu",1 --pxe-service=x86-64_EFI,"Zuvo test boot",zuvo/boot.efi --pxe-service=x86-64_EFI,"Zuvo other boot",zuvo/other.efi
    wait_udp in_ns2 67
    wait_udp in_ns 4011
    ;;
  nak)
    # dhcpd refuses the first request (elapsed seconds below 20) of the
    # address it offered with a NAK, and grants a later one.
    cat >"$work/dhcpd.conf" <<'EOF'
authoritative;
ddns-update-style none;
default-lease-time 600;
max-lease-time 600;
class "early-request" {
  match if option dhcp-message-type = 3 and
           encode-int(extract-int(packet(8, 2), 16) / 20, 16) = 00:00;
}
subnet 10.79.0.0 netmask 255.255.255.0 {
  option routers 10.79.0.1;
  pool {
    range 10.79.0.120 10.79.0.130;
    deny members of "early-request";
  }
}
EOF
    touch "$work/dhcpd.leases"
    in_ns dhcpd -t -q -cf "$work/dhcpd.conf" >"$work/dhcpd.log" 2>&1 ||
      { echo "$me: dhcpd rejects its configuration"; logs_on_failure; exit 1; }
    start dhcpd "$ns" dhcpd -4 -d -cf "$work/dhcpd.conf" -lf "$work/dhcpd.leases" \
      -pf "$work/dhcpd.dhcpd-pid" br0
    wait_udp in_ns 67
    export ZUVO_PEER_LOG="$work/dhcpd.log"
    ;;
  priority)
    # The preferred server answers first and the other one a second later,
    # so that taking the later of equal offers would pick the wrong one.
    add_second_host
    dnsmasq_server low "$ns" br0 --dhcp-range=10.79.0.100,10.79.0.150,255.255.255.0,10m \
      --dhcp-reply-delay=1
    dnsmasq_server high "$ns2" zv1 --dhcp-range=10.79.0.200,10.79.0.250,255.255.255.0,10m \
      --dhcp-option-force=encap:175,1,10
    wait_udp in_ns 67
    wait_udp in_ns2 67
    ;;
  tftp)
    tftp_files
    dnsmasq_server dnsmasq "$ns" br0 --enable-tftp --tftp-root="$work/tftp"
    wait_udp in_ns 69
    ;;
  tftm)
    tftp_files
    in_ns ip route add 224.0.0.0/4 dev br0
    start atftpd "$ns" atftpd --daemon --no-fork --user root.root --port 69 \
      --bind-address 10.79.0.1 --mcast-addr 239.255.77.1-9 --mcast-port 1758-1760 \
      --mcast-ttl 1 --retry-timeout 1 --logfile - --verbose=7 "$work/tftp"
    wait_udp in_ns 69
    ;;
  loss|lossresend)
    tftp_files
    if [ -n "${ZUVO_LOSS_MIB:-}" ]; then
      head -c $((ZUVO_LOSS_MIB << 20)) /dev/urandom >"$work/tftp/loss.bin"
      export ZUVO_LOSS_FILE=loss.bin
    fi
    # A share of the UDP datagrams dropped each way on the server side, by
    # a fixed pseudo-random pattern (so a failure reproduces) whose bursts
    # are at most three datagrams long. Truly random loss now and then drops
    # one block six times running (at 20 %, about once in 300 runs of this
    # test), and against dnsmasq, which resends only on its own timer (about
    # 2, 4, 7, 10 and 15 s after the first try), that is a silence longer
    # than the client's retry timer allows (0.25 s doubled to 8 s, 15.75 s
    # in all) before it gives up: the rules of both sides, not a fault.
    loss=${ZUVO_LOSS_PERCENT:-20}
    in_ns nft -f - <<EOF || { echo "$me: nft rejects the loss rules"; exit 1; }
table inet zuvo_loss {
  chain lose { counter drop; }
  chain in {
    type filter hook input priority 0;
    meta l4proto udp numgen inc mod 1000 vmap { $(loss_pattern "$loss" 1) }
  }
  chain out {
    type filter hook output priority 0;
    meta l4proto udp numgen inc mod 1000 vmap { $(loss_pattern "$loss" 41) }
  }
}
EOF
    if [ "$scenario" = loss ]; then
      # dnsmasq resends a block only on its own timer (a second or two) and
      # ignores a repeated ACK.
      dnsmasq_server dnsmasq "$ns" br0 --enable-tftp --tftp-root="$work/tftp"
    else
      # atftpd also resends the block a repeated ACK asks for, so the
      # client's retry timer sets the pace of recovery.
      start atftpd "$ns" atftpd --daemon --no-fork --user root.root --port 69 \
        --bind-address 10.79.0.1 --no-multicast --retry-timeout 1 --logfile - --verbose=3 \
        "$work/tftp"
    fi
    wait_udp in_ns 69
    ;;
esac

[ -n "${ZUVO_SERVERS_PCAP:-}" ] && start tcpdump "$ns" tcpdump -U -n -i any -w "$ZUVO_SERVERS_PCAP" && sleep 0.5
export ZUVO_TAP_IFNAME=ztap0 ZUVO_PEER_DIR="$work"
timeout ${ZUVO_SERVERS_TIMEOUT:-100} ip netns exec "$ns" "$bin" --gtest_filter="$filter" 2>&1
rc=$?
if [ $rc != 0 ] || [ -n "${ZUVO_SERVERS_LOGS:-}" ]; then logs_on_failure; fi
exit $rc
