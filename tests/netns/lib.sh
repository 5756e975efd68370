# Shared by the namespace scripts (sourced, after setting $me to the name
# their messages start with): skip checks, namespace and link creation, and
# the stopping of the servers started there. The sourcing script sets $ns
# (and $work where it runs servers) and defines cleanup().

# Exit 77 tells ctest the test was skipped.
skip() { echo "$me: skipped: $*"; exit 77; }
# need_root WHAT: skips unless root ("needs root to create WHAT").
need_root() { [ "$(id -u)" = 0 ] || skip "needs root to create $1"; }
# need_tools TOOL...: skips when one is not installed.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v $tool >/dev/null || skip "$tool is not installed"
  done
}

# cleanup() runs on exit, also on failure or interruption.
cleanup_on_exit() {
  trap cleanup EXIT
  trap 'exit 1' INT TERM
}

in_ns() { ip netns exec "$ns" "$@"; }

# remove_namespace NS: ends every process still inside NS by pid (TERM, then
# KILL after a second), whoever started it and whether or not it forked
# away, then deletes NS, so that no daemon outlives the run.
remove_namespace() {
  local where=$1 pids i
  pids=$(ip netns pids "$where" 2>/dev/null)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null
    for i in 1 2 3 4 5 6 7 8 9 10; do
      sleep 0.1
      pids=$(ip netns pids "$where" 2>/dev/null)
      [ -n "$pids" ] || break
    done
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  fi
  ip netns del "$where" 2>/dev/null
}

add_namespace() {
  ip netns add "$ns" || { echo "$me: cannot create namespace $ns"; exit 1; }
}

# The link of the bridged scripts: namespace $ns with a persistent tap
# ztap0 (the stack's, opened by the tests) on bridge br0, IPv6 off.
# bridged_tap ADDRESS|"" BRIDGE-OPTIONS...: ADDRESS/prefix goes on br0.
bridged_tap() {
  local address=$1; shift
  add_namespace
  in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  in_ns ip link set lo up
  in_ns ip tuntap add dev ztap0 mode tap || { echo "$me: cannot create the tap"; exit 1; }
  in_ns ip link add br0 type bridge forward_delay 0 "$@"
  in_ns ip link set ztap0 master br0
  [ -n "$address" ] && in_ns ip addr add "$address" dev br0
  in_ns ip link set ztap0 up
  in_ns ip link set br0 up
}

# Stops every server with a pid file $work/*.pid: TERM, then KILL.
kill_pidfiles() {
  local pidfile pid
  for pidfile in "$work"/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(head -n1 "$pidfile")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  sleep 0.1
  for pidfile in "$work"/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(head -n1 "$pidfile")
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  done
}

# Prints the tail of every server log $work/*.log, for the test's output.
logs_on_failure() {
  local log
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "---- $(basename "$log")"
    tail -n 40 "$log"
  done
}
