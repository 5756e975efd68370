#!/bin/bash
# Runs one real-server scenario of the HTTP client of the host test binary:
# the stack on a tap interface bridged in a network namespace of its own,
# nginx, lighttpd, a scripted chunked-encoding server and dnsmasq (for
# names, and for addresses in the "nic" scenario, whose stack runs over a
# NIC driver and its fake device joined to the tap) as its peers at
# 10.79.0.1. Every server gets its own configuration,
# pid and log files under a work directory; everything made here is removed
# on exit, also on failure. Exit 77 (skip) when not root or a tool is missing.
#
#   tap_http.sh SCENARIO path/to/zuvo_tests
#   SCENARIO: big range chunked auth names loss nic
# ZUVO_SERVERS_LOGS=1 prints the server logs also on success;
# ZUVO_SERVERS_PCAP=FILE captures the traffic of the namespace.
set -u
scenario=${1:?usage: tap_http.sh SCENARIO path/to/zuvo_tests}
bin=${2:?usage: tap_http.sh SCENARIO path/to/zuvo_tests}
here=$(cd "$(dirname "$0")" && pwd)
me="tap_http[$scenario]"

. "$(dirname "$0")/lib.sh"

case $scenario in
  big)     filter='PeerHttpBig.*';     tools="nginx sha256sum" ;;
  range)   filter='PeerHttpRange.*';   tools="nginx" ;;
  chunked) filter='PeerHttpChunked.*'; tools="python3 sha256sum" ;;
  auth)    filter='PeerHttpAuth.*';    tools="lighttpd md5sum" ;;
  names)   filter='PeerHttpNames.*';   tools="nginx dnsmasq" ;;
  loss)    filter='PeerHttpLoss.*';    tools="nginx nft sha256sum" ;;
  nic)     filter='PeerFakeNic*';      tools="nginx dnsmasq" ;;
  *) echo "$me: unknown scenario"; exit 2 ;;
esac

need_root "network namespaces"
need_tools ip ss head $tools

ns=zuvo-http-$scenario-$$
work=$(mktemp -d /tmp/zuvo-http-$scenario.XXXXXX)
chmod 755 "$work"

cleanup() {
  kill_pidfiles
  remove_namespace "$ns"
  rm -rf "$work"
}
cleanup_on_exit


# Starts a server in the background: start NAME COMMAND...; its pid goes to
# $work/NAME.pid ("ip netns exec" execs the command, so $! is the server).
start() {
  local name=$1; shift
  ip netns exec "$ns" "$@" </dev/null >>"$work/$name.log" 2>&1 &
  echo $! >"$work/$name.pid"
}

# Waits up to three seconds for a port to be bound: wait_port tcp|udp PORT.
wait_port() {
  local proto=$1 port=$2 flag i
  [ "$proto" = tcp ] && flag=-Hltn || flag=-Hlun
  for i in $(seq 60); do
    in_ns ss $flag "sport = :$port" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  echo "$me: nothing listens on $proto port $port"
  logs_on_failure
  exit 1
}

# The link: a persistent tap (the stack's, opened by the tests) and the
# server side on a bridge with 10.79.0.1/24.
bridged_tap 10.79.0.1/24

# A served file of random bytes: random_file NAME BYTES. Every served file
# gets its SHA-256 from the host's tool beside it as NAME.sha256.
mkdir -p "$work/www"
random_file() { head -c "$2" /dev/urandom >"$work/www/$1"; }
checksums() {
  local f
  find "$work/www" -type f ! -name '*.sha256' | while read -r f; do
    sha256sum "$f" | cut -c1-64 >"$f.sha256"
  done
}

# nginx serving $work/www on port 80; its access log names the connection
# and the request's number on it for every request.
nginx_server() {
  cat >"$work/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.nginx-pid;
error_log $work/nginx-error.log info;
events { worker_connections 64; }
http {
  log_format conn '\$connection \$connection_requests \$status \$http_host "\$request" \$body_bytes_sent';
  access_log $work/nginx-access.log conn;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  default_type application/octet-stream;
  keepalive_timeout 60s;
  server { listen 10.79.0.1:80; root $work/www; }
  # Closes idle connections after a second.
  server { listen 10.79.0.1:8081; root $work/www; keepalive_timeout 1s; }
}
EOF
  in_ns nginx -t -q -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" ||
    { echo "$me: nginx rejects its configuration"; logs_on_failure; exit 1; }
  start nginx nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf"
  wait_port tcp 80
  wait_port tcp 8081
}

case $scenario in
  big)
    random_file big.bin 67108864
    printf 'a second, small file on the same connection\n' >"$work/www/small.txt"
    : >"$work/www/empty.bin"
    nginx_server
    ;;
  range)
    random_file disk.img 1048576
    nginx_server
    ;;
  chunked)
    random_file chunked.bin 300007
    random_file tiny.bin 5
    start chunked python3 "$here/http_chunked_server.py" 10.79.0.1 8080 "$work/www" \
      "$work/chunked-requests.txt"
    wait_port tcp 8080
    ;;
  auth)
    mkdir -p "$work/www/basic" "$work/www/digest/both"
    random_file basic/file.bin 100003
    random_file digest/file.bin 100019
    random_file digest/both/file.bin 100043
    # Plain: user:password; htdigest: user:realm:MD5(user:realm:password).
    printf 'alice:wonder land\nbob:s3cr:t\n' >"$work/users.plain"
    ha1=$(printf 'carol:zuvo digest:tiger' | md5sum | cut -c1-32)
    printf 'carol:zuvo digest:%s\n' "$ha1" >"$work/users.htdigest"
    cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/www"
server.bind = "10.79.0.1"
server.port = 80
server.pid-file = "$work/lighttpd.lighttpd-pid"
server.errorlog = "$work/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")
accesslog.filename = "$work/lighttpd-access.log"
mimetype.assign = ("" => "application/octet-stream")
auth.backend = "plain"
auth.backend.plain.userfile = "$work/users.plain"
auth.backend.htdigest.userfile = "$work/users.htdigest"
\$HTTP["url"] =^ "/digest/" { auth.backend = "htdigest" }
auth.require = (
  "/basic/" => ("method" => "basic", "realm" => "zuvo basic", "require" => "valid-user"),
  "/digest/both/" => ("method" => "digest", "realm" => "zuvo digest", "algorithm" => "SHA-256|MD5",
                      "require" => "valid-user"),
  "/digest/" => ("method" => "digest", "realm" => "zuvo digest", "require" => "valid-user"),
)
EOF
    in_ns lighttpd -tt -f "$work/lighttpd.conf" >"$work/lighttpd-check.log" 2>&1 ||
      { echo "$me: lighttpd rejects its configuration"; logs_on_failure; exit 1; }
    start lighttpd lighttpd -D -f "$work/lighttpd.conf"
    wait_port tcp 80
    ;;
  names)
    printf 'served by name\n' >"$work/www/named.txt"
    mkdir -p "$work/www/dir"
    printf '<p>the index of a directory</p>\n' >"$work/www/dir/index.html"
    nginx_server
    # boot.zuvo.test has the address; www -> alias -> boot is a CNAME chain.
    start dnsmasq dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
      --user=root --group=root --listen-address=10.79.0.1 --bind-interfaces \
      --pid-file="$work/dnsmasq.dnsmasq-pid" --log-facility="$work/dnsmasq.log" --log-queries \
      --host-record=boot.zuvo.test,10.79.0.1 --cname=www.zuvo.test,alias.zuvo.test \
      --cname=alias.zuvo.test,boot.zuvo.test
    wait_port udp 53
    ;;
  loss)
    random_file lossy.bin 3145728
    # 5% of the TCP segments dropped each way on the server side of the
    # link; the kernel's TCP makes one segment per packet, so that a drop
    # is one segment and not a whole offload burst.
    in_ns ip link set br0 gso_max_segs 1
    in_ns ip link set ztap0 gso_max_segs 1
    in_ns nft -f - <<'EOF' || { echo "$me: nft rejects the loss rules"; exit 1; }
table inet zuvo_loss {
  chain in {
    type filter hook input priority 0;
    meta l4proto tcp numgen random mod 100 < 5 counter drop
  }
  chain out {
    type filter hook output priority 0;
    meta l4proto tcp numgen random mod 100 < 5 counter drop
  }
}
EOF
    nginx_server
    ;;
  nic)
    random_file nic.bin 1048576
    nginx_server
    start dnsmasq dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
      --port=0 --user=root --group=root --interface=br0 --bind-interfaces \
      --pid-file="$work/dnsmasq.dnsmasq-pid" --dhcp-leasefile="$work/dnsmasq.leases" \
      --log-facility="$work/dnsmasq.log" --log-dhcp --no-ping \
      --dhcp-range=10.79.0.20,10.79.0.250,255.255.255.0,10m
    wait_port udp 67
    ;;
esac

checksums
[ -n "${ZUVO_SERVERS_PCAP:-}" ] && start tcpdump tcpdump -U -n -i br0 -w "$ZUVO_SERVERS_PCAP" && sleep 0.5
export ZUVO_TAP_IFNAME=ztap0 ZUVO_PEER_DIR="$work"
timeout 300 ip netns exec "$ns" "$bin" --gtest_filter="$filter" 2>&1
rc=$?
if [ $rc != 0 ] || [ -n "${ZUVO_SERVERS_LOGS:-}" ]; then logs_on_failure; fi
exit $rc
