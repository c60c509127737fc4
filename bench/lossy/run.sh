#!/usr/bin/env bash
# RDP over the QUIC tunnel against RDP over plain TCP on an emulated lossy
# link. Needs root (ip netns, /dev/net/tun); no netem needed.
#
#   bench/lossy/run.sh BUILD_BIN_DIR [--quick]
#
# Two namespaces, vr-cli and vr-srv, joined by velorift-link-emulator (two TUN
# devices, 50 Mbit/s, a drop-tail queue of one BDP, delay and random loss each
# way). vr-srv runs the remote-desktop stand-in (velorift-rdp-load serve) and
# velorift-tunnel; vr-cli runs velorift-client and the measurements:
#   bulk    a fixed-size screen-update burst server->client (capped in time)
#   idle    64 B request -> 4 KiB response round trips, p50/p95/p99
#   loaded  the same while another session pulls a continuous stream
# Direct TCP uses cubic on every socket (what RDP over TCP gets on Windows;
# set per socket since a namespace may only pick from the host's allowed list);
# the tunnel runs once per --cc. Every run is bounded; everything started here
# is stopped and both namespaces removed on every exit path.
#
# Environment overrides: ROWS="oneway_ms:loss_pct ..." CCS="cubic bbr ..."
#   RATE_MBIT BULK_BYTES BULK_MAX_S RTT_S SEED BURST="p_gb,p_bg,loss_bad[,slot_us]"
#   (bursts: see README.md, "Burst loss")
#   NO_TCP=1 (tunnel only) KEEP_LOGS=1 (keep the per-process logs)
#   TCP_CCS="cubic bbr" (direct TCP rows, one per kernel algorithm; the first
#   is what the ratios compare with) MEASURE="bulk up idle loaded" (which
#   measurements; up = the same bulk transfer client->server)
#   REPS=N (the tunnel rows N times, interleaved: cc1 cc2 .. cc1 cc2 ..)
set -euo pipefail

bin=${1:?usage: run.sh BUILD_BIN_DIR [--quick]}
bin=$(cd "$bin" && pwd)
quick=0
[[ ${2:-} == --quick ]] && quick=1
for tool in velorift-link-emulator velorift-rdp-load velorift-tunnel velorift-client; do
  [[ -x $bin/$tool ]] || { echo "missing $bin/$tool (build the bench targets first)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "run.sh needs root (ip netns, TUN devices)" >&2; exit 2; }

NS_C=vr-cli
NS_S=vr-srv
TUN_C=vrtun-c
TUN_S=vrtun-s
ADDR_C=10.213.0.1
ADDR_S=10.213.0.2
APP_PORT=3389          # the stand-in desktop, in vr-srv
TUNNEL_PORT=4433       # velorift-tunnel, UDP, in vr-srv
CLIENT_PORT=13389      # velorift-client's listener, loopback of vr-cli

RATE_MBIT=${RATE_MBIT:-50}
TCP_CCS=${TCP_CCS:-cubic}
MEASURE=${MEASURE:-bulk up idle loaded}
REPS=${REPS:-1}
SEED=${SEED:-7}
if ((quick)); then
  ROWS=${ROWS:-"25:0 25:2"}
  CCS=${CCS:-"cubic bbr"}
  BULK_BYTES=${BULK_BYTES:-6000000}
  BULK_MAX_S=${BULK_MAX_S:-6}
  RTT_S=${RTT_S:-2}
else
  ROWS=${ROWS:-"25:0 25:1 25:2 25:5 75:2"}
  CCS=${CCS:-"cubic bbr bbr2 reno"}
  BULK_BYTES=${BULK_BYTES:-12000000}
  BULK_MAX_S=${BULK_MAX_S:-10}
  RTT_S=${RTT_S:-3.5}
fi

work=$(mktemp -d /tmp/velorift-lossy.XXXXXX)
results=$work/results.tsv
declare -a pids=()
link_pid=""
# A fresh key per run, passed in the environment rather than on command lines.
export VELORIFT_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  [[ -n $link_pid ]] && stop_pid "$link_pid"
  ip netns del "$NS_C" 2>/dev/null || true
  ip netns del "$NS_S" 2>/dev/null || true
  if ((rc != 0)) || [[ -n ${KEEP_LOGS:-} ]]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# start_link ONEWAY_MS LOSS_PCT LOGFILE
start_link() {
  local burst=()
  [[ -n ${BURST:-} ]] && burst=(--burst "$BURST")
  "$bin/velorift-link-emulator" --tun-a "$TUN_C" --tun-b "$TUN_S" \
    --netns-a "/var/run/netns/$NS_C" --netns-b "/var/run/netns/$NS_S" \
    --delay-ms "$1" --loss "$2" --rate-mbit "$RATE_MBIT" --seed "$SEED" --max-seconds 900 \
    "${burst[@]}" >"$3" 2>&1 &
  link_pid=$!
  wait_for_line "$3" ready
  ip -n "$NS_C" addr add "$ADDR_C" peer "$ADDR_S" dev "$TUN_C"
  ip -n "$NS_S" addr add "$ADDR_S" peer "$ADDR_C" dev "$TUN_S"
  ip -n "$NS_C" link set "$TUN_C" up
  ip -n "$NS_S" link set "$TUN_S" up
}

stop_link() {
  stop_pid "$link_pid"
  link_pid=""
}

in_cli() { timeout 90 ip netns exec "$NS_C" "$@"; }

# field NAME LINE: the value of NAME=... in a result line ("-" when absent).
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | head -1 | grep . || echo -; }

wants() { [[ " $MEASURE " == *" $1 "* ]]; }

# measure ROW PATH TARGET TCP_CC: the bulk transfers, one idle and one loaded
# latency run (those MEASURE names).
measure() {
  local row=$1 path=$2 target=$3 tcc=$4 b="" u="" i="" l=""
  wants bulk && b=$(in_cli "$bin/velorift-rdp-load" bulk --tcp-cc "$tcc" --connect "$target" --bytes "$BULK_BYTES" --max-seconds "$BULK_MAX_S" || true)
  wants up && u=$(in_cli "$bin/velorift-rdp-load" bulk --up 1 --tcp-cc "$tcc" --connect "$target" --bytes "$BULK_BYTES" --max-seconds "$BULK_MAX_S" || true)
  wants idle && i=$(in_cli "$bin/velorift-rdp-load" rtt --tcp-cc "$tcc" --connect "$target" --seconds "$RTT_S" || true)
  wants loaded && l=$(in_cli "$bin/velorift-rdp-load" rtt --tcp-cc "$tcc" --connect "$target" --seconds "$RTT_S" --background "$target" || true)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$path" \
    "$(field mbit "$b")" "$(field complete "$b")" \
    "$(field p50 "$i")" "$(field p95 "$i")" "$(field p99 "$i")" \
    "$(field p50 "$l")" "$(field p95 "$l")" "$(field p99 "$l")" "$(field bg_mbit "$l")" "$(field n "$l")" \
    "$(field mbit "$u")" "$(field complete "$u")" >>"$results"
  printf '  %-12s bulk %s Mbit/s%s | up %s Mbit/s%s | idle p50/p95/p99 %s/%s/%s ms | loaded %s/%s/%s ms (bulk beside it %s Mbit/s)\n' \
    "$path" "$(field mbit "$b")" "$([[ $(field complete "$b") == 0 ]] && echo " (capped at ${BULK_MAX_S}s)")" \
    "$(field mbit "$u")" "$([[ $(field complete "$u") == 0 ]] && echo " (capped)")" \
    "$(field p50 "$i")" "$(field p95 "$i")" "$(field p99 "$i")" \
    "$(field p50 "$l")" "$(field p95 "$l")" "$(field p99 "$l")" "$(field bg_mbit "$l")"
}

setup_namespaces
ip netns exec "$NS_S" "$bin/velorift-rdp-load" serve --tcp-cc cubic --listen "0.0.0.0:$APP_PORT" >"$work/app.log" 2>&1 &
pids+=($!)
wait_for_line "$work/app.log" serving

echo "velorift lossy-link benchmark: ${RATE_MBIT} Mbit/s, queue 1 BDP, bulk ${BULK_BYTES} B (cap ${BULK_MAX_S}s)," \
  "latency runs ${RTT_S}s; seed $SEED${BURST:+, burst loss $BURST}"
echo "direct TCP: $TCP_CCS set per socket (namespace default: $(ip netns exec "$NS_C" sysctl -n net.ipv4.tcp_congestion_control))"
started=$(date +%s)
for entry in $ROWS; do
  oneway=${entry%%:*}
  loss=${entry##*:}
  row="rtt$((oneway * 2))ms/loss${loss}%"
  echo "== $row"
  start_link "$oneway" "$loss" "$work/link-$oneway-$loss.log"
  if [[ -z ${NO_TCP:-} ]]; then
    for tcc in $TCP_CCS; do measure "$row" "tcp-$tcc" "$ADDR_S:$APP_PORT" "$tcc"; done
  fi
  for rep in $(seq "$REPS"); do
  for cc in $CCS; do
    ip netns exec "$NS_S" "$bin/velorift-tunnel" --port "$TUNNEL_PORT" --target-port "$APP_PORT" --quiet --cc "$cc" \
      >"$work/tunnel-$entry-$cc.log" 2>&1 &
    tpid=$!
    pids+=("$tpid")
    sleep 0.3
    ip netns exec "$NS_C" "$bin/velorift-client" --server "$ADDR_S:$TUNNEL_PORT" --listen "127.0.0.1:$CLIENT_PORT" \
      --cc "$cc" >"$work/client-$entry-$cc.log" 2>&1 &
    cpid=$!
    pids+=("$cpid")
    if wait_for_line "$work/client-$entry-$cc.log" "listening on" 150; then
      measure "$row" "quic-$cc" "127.0.0.1:$CLIENT_PORT" cubic
    else
      echo "  quic-$cc: client did not come up" >&2
    fi
    stop_pid "$cpid"
    stop_pid "$tpid"
    pids=("${pids[0]}")
  done
  done
  stop_link
  sed -n 's/^/  link /p' "$work/link-$oneway-$loss.log" | grep -v ready || true
done
echo "grid took $(( $(date +%s) - started ))s"

echo
echo "Summary (ratios against direct TCP in the same row; bulk: higher is better, latency: lower is better)"
awk -F'\t' '
  function r(a, b) { return (a == "-" || b == "-" || b + 0 == 0) ? "-" : sprintf("%.2fx", a / b) }
  BEGIN { printf "%-18s %-11s %9s %6s %9s %6s %17s %17s %7s %7s %8s\n", "row", "path", "down Mb/s", "ratio",
          "up Mb/s", "ratio", "idle p50/95/99", "loaded p50/95/99", "p95 r", "p99 r", "bg Mb/s" }
  {
    # The first TCP row of each link row is what the ratios compare with.
    if ($1 != row) { row = $1; tb = "-"; tu = "-"; tl = "-"; tl99 = "-"; ref = 0 }
    if ($2 ~ /^tcp/ && !ref) { ref = 1; tb = $3; tu = $13; tl = $9; tl99 = $10 }
    capped = ($4 == "0") ? "*" : " "
    ucapped = ($14 == "0") ? "*" : " "
    printf "%-18s %-11s %8s%s %6s %8s%s %6s %17s %17s %7s %7s %8s\n", $1, $2, $3, capped, r($3, tb),
           $13, ucapped, r($13, tu), $5 "/" $6 "/" $7, $8 "/" $9 "/" $10, r($9, tl), r($10, tl99), $11
  }' "$results"
echo "(* = bulk transfer hit the ${BULK_MAX_S}s cap: rate over what arrived)"
