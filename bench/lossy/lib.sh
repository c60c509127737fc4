# Shared by the lossy-link benchmarks (run.sh, outage.sh): two namespaces
# joined by velorift-link-emulator, the processes started in them, and a
# clean-up that stops everything and removes both namespaces on every exit
# path. Sourced; the caller sets bin, work, NS_C NS_S TUN_C TUN_S ADDR_C ADDR_S
# and then calls lossy_init.

# Every process started here is stopped on exit; the link's own pid too.
lossy_init() {
  declare -ga pids=()
  link_pid=""
  trap lossy_cleanup EXIT
  trap 'exit 130' INT TERM
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

lossy_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  [[ -n $link_pid ]] && stop_pid "$link_pid"
  ip netns del "$NS_C" 2>/dev/null || true
  ip netns del "$NS_S" 2>/dev/null || true
  if ((rc != 0)) || [[ -n ${KEEP_LOGS:-} ]]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}

# Waits (bounded) until file $1 contains $2.
wait_for_line() {
  local file=$1 text=$2 tries=${3:-100}
  for _ in $(seq "$tries"); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

setup_namespaces() {
  for ns in "$NS_C" "$NS_S"; do
    ip netns del "$ns" 2>/dev/null || true
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # No router solicitations or MLD noise on the emulated link.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
}

# start_link_emulator LOGFILE EMULATOR_ARGS...: the link between the two
# namespaces, addressed and up once the emulator is ready.
start_link_emulator() {
  local log=$1
  shift
  "$bin/velorift-link-emulator" --tun-a "$TUN_C" --tun-b "$TUN_S" \
    --netns-a "/var/run/netns/$NS_C" --netns-b "/var/run/netns/$NS_S" "$@" >"$log" 2>&1 &
  link_pid=$!
  wait_for_line "$log" ready
  ip -n "$NS_C" addr add "$ADDR_C" peer "$ADDR_S" dev "$TUN_C"
  ip -n "$NS_S" addr add "$ADDR_S" peer "$ADDR_C" dev "$TUN_S"
  ip -n "$NS_C" link set "$TUN_C" up
  ip -n "$NS_S" link set "$TUN_S" up
}

stop_link() {
  stop_pid "$link_pid"
  link_pid=""
}
