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
#   echo    64 B request -> 64 B answer round trips (a keystroke and its
#           echo), p50/p95/p99, and the bytes both directions of the link
#           carried per exchange (what sending small writes twice costs)
#   loaded  the same while another session pulls a continuous stream
#   loadedup  the same while another session pushes one (client->server)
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
#   REDUNDANCY="5 0" (each tunnel path once per --redundancy-ms of both ends;
#   unset: the engine's default, no switch)
#   TRANSMISSIONS="auto 2" (each tunnel path once per --transmissions of both
#   ends: how many times a small write goes out; unset: the default, auto)
#   ECHO_COUNT=N (echo exchanges at most, default 1000; RTT_S bounds the time)
#   QUEUE_MS=N (the drop-tail queue holds N ms at the link rate; default one BDP)
#   LOADED_RESP=B (the answer's size in loaded and loadedup, default 4096; 64 is the echo)
#   SSH=1 (a row through `ssh -L` across the same link: sshd in vr-srv, the
#   ssh client in vr-cli, OpenSSH's defaults; needs openssh-server)
# The bulk transfers through the tunnel (and ssh -L) report each end's CPU
# time per GiB moved, from /proc (the server end, then the client end).
#   NS_C NS_S TUN_C TUN_S (namespace and device names, for a second run beside another)
#   PATHS="quic tcp" (tcp: the tunnel's TLS/TCP path, as on a network that
#   blocks UDP: the link drops every datagram of the tunnel's port, the client
#   falls back and every session goes over TLS on TCP across the same lossy
#   link; one row per TCP_PATH_CCS, default TCP_CCS, set on the routes across
#   the link because the tunnel's TCP sockets take the system's algorithm)
set -euo pipefail

bin=${1:?usage: run.sh BUILD_BIN_DIR [--quick]}
bin=$(cd "$bin" && pwd)
quick=0
[[ ${2:-} == --quick ]] && quick=1
for tool in velorift-link-emulator velorift-rdp-load velorift-tunnel velorift-client; do
  [[ -x $bin/$tool ]] || { echo "missing $bin/$tool (build the bench targets first)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "run.sh needs root (ip netns, TUN devices)" >&2; exit 2; }

# Other names when another run shares the machine (NS_C=vr-cli2 ...).
NS_C=${NS_C:-vr-cli}
NS_S=${NS_S:-vr-srv}
TUN_C=${TUN_C:-vrtun-c}
TUN_S=${TUN_S:-vrtun-s}
ADDR_C=10.213.0.1
ADDR_S=10.213.0.2
APP_PORT=3389          # the stand-in desktop, in vr-srv
TUNNEL_PORT=4433       # velorift-tunnel, UDP, in vr-srv
CLIENT_PORT=13389      # velorift-client's listener, loopback of vr-cli

RATE_MBIT=${RATE_MBIT:-50}
TCP_CCS=${TCP_CCS:-cubic}
MEASURE=${MEASURE:-bulk up idle echo loaded}
REPS=${REPS:-1}
PATHS=${PATHS:-quic}
TCP_PATH_CCS=${TCP_PATH_CCS:-$TCP_CCS}
between_runs=:   # what measure runs after each measurement (restart_tcp_pair on the TLS/TCP path)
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
# A fresh key per run, passed in the environment rather than on command lines.
export VELORIFT_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

# shellcheck source=bench/lossy/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lossy_init

# start_link ONEWAY_MS LOSS_PCT LOGFILE [EMULATOR_ARGS...]
start_link() {
  local burst=()
  [[ -n ${BURST:-} ]] && burst=(--burst "$BURST")
  [[ -n ${QUEUE_MS:-} ]] && burst+=(--queue-bytes $((QUEUE_MS * RATE_MBIT * 125)))
  start_link_emulator "$3" --delay-ms "$1" --loss "$2" --rate-mbit "$RATE_MBIT" --seed "$SEED" --max-seconds 900 \
    "${burst[@]}" "${@:4}"
}

# set_route_cc ALGORITHM: TCP's congestion control for every socket across the
# link, accepted ones included (a namespace may only pick its default from the
# host's allowed list; a route may name any loaded algorithm).
set_route_cc() {
  ip -n "$NS_C" route replace "$ADDR_S" dev "$TUN_C" congctl "$1"
  ip -n "$NS_S" route replace "$ADDR_C" dev "$TUN_S" congctl "$1"
}

# Bounded beyond what the measurement bounds itself (a latency run: RTT_S + 30 s).
in_cli_limit=$(( ${RTT_S%.*} + 60 > 90 ? ${RTT_S%.*} + 60 : 90 ))
in_cli() { timeout "$in_cli_limit" ip netns exec "$NS_C" "$@"; }

# field NAME LINE: the value of NAME=... in a result line ("-" when absent).
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | head -1 | grep . || echo -; }

wants() { [[ " $MEASURE " == *" $1 "* ]]; }

# link_bytes LOGFILE: bytes that have entered the link so far, both
# directions (the emulator prints its counters on SIGUSR1).
link_bytes() {
  local log=$1 before
  before=$(grep -c '^state b->a: in' "$log" || true)
  kill -USR1 "$link_pid"
  for _ in $(seq 50); do
    (( $(grep -c '^state b->a: in' "$log" || true) > before )) && break
    sleep 0.02
  done
  grep -E '^state (a->b|b->a): in' "$log" | tail -2 | sed -n 's/.*: in [0-9]* pkts \([0-9]*\) B.*/\1/p' |
    awk '{ s += $1 } END { print s + 0 }'
}

# cpu_ticks PID...: user + system clock ticks the processes have used so far.
cpu_ticks() {
  local t=0 pid f
  for pid in "$@"; do
    f=$(cut -d')' -f2- "/proc/$pid/stat" 2>/dev/null) || continue
    t=$((t + $(awk '{ print $12 + $13 }' <<<"$f")))
  done
  echo "$t"
}
clk_tck=$(getconf CLK_TCK)
# The processes that relay for the path being measured (none for direct TCP).
srv_pids() { :; }
cli_pids() { :; }

# timed_bulk ARGS...: one bulk transfer's result line with the relaying
# processes' CPU seconds per GiB appended (cpu_srv=, cpu_cli=).
timed_bulk() {
  local s0 c0 out bytes
  s0=$(cpu_ticks $(srv_pids))
  c0=$(cpu_ticks $(cli_pids))
  out=$(in_cli "$bin/velorift-rdp-load" bulk "$@" || true)
  bytes=$(field bytes "$out")
  if [[ -n $(srv_pids) && $bytes != - ]]; then
    out+=" $(awk -v s="$(( $(cpu_ticks $(srv_pids)) - s0 ))" -v c="$(( $(cpu_ticks $(cli_pids)) - c0 ))" \
      -v b="$bytes" -v hz="$clk_tck" 'BEGIN { g = b / 1073741824; if (g <= 0) g = 1e-9;
        printf "cpu_srv=%.1f cpu_cli=%.1f", s / hz / g, c / hz / g }')"
  fi
  echo "$out"
}

# measure ROW PATH TARGET TCP_CC: the bulk transfers, one idle, one echo and
# one loaded latency run (those MEASURE names).
measure() {
  local row=$1 path=$2 target=$3 tcc=$4 b="" u="" i="" e="" l="" lu="" b0 b1 per="-"
  local timeline=() itimeline=() ltimeline=() lutimeline=()
  if [[ -n ${KEEP_LOGS:-} ]]; then
    timeline=(--timeline "$work/echo-${row//[\/%]/_}-${path//\//_}.txt")
    itimeline=(--timeline "$work/idle-${row//[\/%]/_}-${path//\//_}.txt")
    ltimeline=(--timeline "$work/loaded-${row//[\/%]/_}-${path//\//_}.txt")
    lutimeline=(--timeline "$work/loadedup-${row//[\/%]/_}-${path//\//_}.txt")
  fi
  if wants bulk; then
    b=$(timed_bulk --tcp-cc "$tcc" --connect "$target" --bytes "$BULK_BYTES" --max-seconds "$BULK_MAX_S")
    $between_runs
  fi
  if wants up; then
    u=$(timed_bulk --up 1 --tcp-cc "$tcc" --connect "$target" --bytes "$BULK_BYTES" --max-seconds "$BULK_MAX_S")
    $between_runs
  fi
  if wants idle; then
    i=$(in_cli "$bin/velorift-rdp-load" rtt --tcp-cc "$tcc" --connect "$target" --seconds "$RTT_S" "${itimeline[@]}" || true)
    $between_runs
  fi
  if wants echo; then
    b0=$(link_bytes "$linklog")
    e=$(in_cli "$bin/velorift-rdp-load" rtt --tcp-cc "$tcc" --connect "$target" --seconds "$RTT_S" --resp 64 \
      --max-count "${ECHO_COUNT:-1000}" "${timeline[@]}" || true)
    b1=$(link_bytes "$linklog")
    # With the logs kept: each end's engine state (what it repeated) after the echo run.
    if [[ -n ${KEEP_LOGS:-} && $path != tcp* ]]; then kill -USR1 "$tpid" "$cpid" 2>/dev/null || true; fi
    per=$(awk -v a="$b0" -v b="$b1" -v n="$(field n "$e")" 'BEGIN { print (n + 0 > 0) ? int((b - a) / n) : "-" }')
    $between_runs
  fi
  # loaded_rtt ARGS...: request/answer round trips beside a bulk stream.
  loaded_rtt() {
    in_cli "$bin/velorift-rdp-load" rtt --tcp-cc "$tcc" --connect "$target" --seconds "$RTT_S" \
      --resp "${LOADED_RESP:-4096}" --background "$target" "$@" || true
  }
  if wants loaded; then
    l=$(loaded_rtt "${ltimeline[@]}")
    $between_runs
  fi
  if wants loadedup; then
    lu=$(loaded_rtt --background-up 1 "${lutimeline[@]}")
    $between_runs
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$path" \
    "$(field mbit "$b")" "$(field complete "$b")" \
    "$(field p50 "$i")" "$(field p95 "$i")" "$(field p99 "$i")" \
    "$(field p50 "$l")" "$(field p95 "$l")" "$(field p99 "$l")" "$(field bg_mbit "$l")" "$(field n "$l")" \
    "$(field mbit "$u")" "$(field complete "$u")" \
    "$(field p50 "$e")" "$(field p95 "$e")" "$(field p99 "$e")" "$per" "$(field p999 "$e")" \
    "$(field p50 "$lu")" "$(field p95 "$lu")" "$(field p99 "$lu")" "$(field bg_mbit "$lu")" \
    "$(field cpu_srv "$b")" "$(field cpu_cli "$b")" "$(field cpu_srv "$u")" "$(field cpu_cli "$u")" >>"$results"
  printf '  %-14s bulk %s Mbit/s%s | up %s Mbit/s%s | idle p50/p95/p99 %s/%s/%s ms (n %s) | echo p50/p95/p99/p99.9 %s/%s/%s/%s ms (n %s, %s B/exchange) | loaded %s/%s/%s ms (bulk beside it %s Mbit/s) | loaded up %s/%s/%s ms (bulk up beside it %s Mbit/s) | CPU s/GiB down %s/%s, up %s/%s (server/client)\n' \
    "$path" "$(field mbit "$b")" "$([[ $(field complete "$b") == 0 ]] && echo " (capped at ${BULK_MAX_S}s)")" \
    "$(field mbit "$u")" "$([[ $(field complete "$u") == 0 ]] && echo " (capped)")" \
    "$(field p50 "$i")" "$(field p95 "$i")" "$(field p99 "$i")" "$(field n "$i")" \
    "$(field p50 "$e")" "$(field p95 "$e")" "$(field p99 "$e")" "$(field p999 "$e")" "$(field n "$e")" "$per" \
    "$(field p50 "$l")" "$(field p95 "$l")" "$(field p99 "$l")" "$(field bg_mbit "$l")" \
    "$(field p50 "$lu")" "$(field p95 "$lu")" "$(field p99 "$lu")" "$(field bg_mbit "$lu")" \
    "$(field cpu_srv "$b")" "$(field cpu_cli "$b")" "$(field cpu_srv "$u")" "$(field cpu_cli "$u")"
}

# start_pair TAG quic|tcp ENGINE_ARGS...: velorift-tunnel and velorift-client
# (tpid, cpid, clog). On tcp the client must have given up on UDP (its "seems
# blocked" line) before anything is measured.
start_pair() {
  local tag=$1 want=$2
  shift 2
  ip netns exec "$NS_S" "$bin/velorift-tunnel" --port "$TUNNEL_PORT" --target-port "$APP_PORT" --quiet "$@" \
    >"$work/tunnel-$tag.log" 2>&1 &
  tpid=$!
  pids+=("$tpid")
  sleep 0.3
  clog=$work/client-$tag.log
  ip netns exec "$NS_C" "$bin/velorift-client" --server "$ADDR_S:$TUNNEL_PORT" --listen "127.0.0.1:$CLIENT_PORT" \
    "$@" >"$clog" 2>&1 &
  cpid=$!
  pids+=("$cpid")
  wait_for_line "$clog" "listening on" 150 || { echo "  $tag: client did not come up" >&2; return 1; }
  if [[ $want == tcp ]] && ! wait_for_line "$clog" "seems blocked" 100; then
    echo "  $tag: the client did not fall back to TLS/TCP" >&2
    return 1
  fi
}

# The client first: its kernel resets the TLS/TCP connections it still holds,
# so the server's side stops sending too.
stop_pair() {
  stop_pid "$cpid"
  stop_pid "$tpid"
  pids=("${pids[0]}")
}

# Between two measurements on the TLS/TCP path: a fresh tunnel and client. A
# capped transfer's sender keeps going there after its reader has left (TCP
# cannot stop one direction of a connection as QUIC's STOP_SENDING does; the
# client drains the rest), so without this the next measurement would share
# the link with the abandoned transfer's tail. Direct TCP gets the same from
# the reader's reset.
restart_tcp_pair() {
  stop_pair
  pair_round=$((pair_round + 1))
  start_pair "$pair_tag.$pair_round" tcp || true
}

# run_tunnel ROW NAME TAG quic|tcp ENGINE_ARGS...: one tunnel path's
# measurements. A TCP-path row whose client went back to QUIC meanwhile is
# marked as such.
run_tunnel() {
  local row=$1 name=$2 tag=$3 want=$4
  shift 4
  pair_tag=$tag
  pair_round=0
  between_runs=:
  srv_pids() { echo "$tpid"; }
  cli_pids() { echo "$cpid"; }
  if start_pair "$tag" "$want" "$@"; then
    [[ $want == tcp ]] && between_runs=restart_tcp_pair
    measure "$row" "$name" "127.0.0.1:$CLIENT_PORT" cubic
    if [[ $want == tcp ]] && grep -l "answers again" "$work/client-$tag.log" "$work/client-$tag".*.log 2>/dev/null; then
      echo "  $name: the client went back to QUIC during the row: not a TCP-path figure" >&2
      sed -i "\$s/\t$name\t/\t$name(MIXED)\t/" "$results"
    fi
  fi
  between_runs=:
  stop_pair
  srv_pids() { :; }
  cli_pids() { :; }
}

# run_ssh ROW: the same measurements through `ssh -L` (OpenSSH's defaults, a
# key made for this run, the TCP congestion control of direct TCP's first row).
SSH_PORT=13390
run_ssh() {
  local row=$1 sshd_pid ssh_pid
  [[ -f $work/ssh_key ]] || ssh-keygen -q -t ed25519 -N "" -f "$work/ssh_key"
  [[ -f $work/host_key ]] || ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
  cp "$work/ssh_key.pub" "$work/authorized_keys"
  mkdir -p /run/sshd
  set_route_cc "${TCP_CCS%% *}"
  ip netns exec "$NS_S" /usr/sbin/sshd -D -e -f /dev/null -h "$work/host_key" -o ListenAddress="$ADDR_S" \
    -o AuthorizedKeysFile="$work/authorized_keys" -o PermitRootLogin=prohibit-password -o StrictModes=no \
    -o PidFile=none >"$work/sshd.log" 2>&1 &
  sshd_pid=$!
  pids+=("$sshd_pid")
  sleep 0.3
  ip netns exec "$NS_C" ssh -N -i "$work/ssh_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -L "127.0.0.1:$SSH_PORT:127.0.0.1:$APP_PORT" "root@$ADDR_S" >"$work/ssh.log" 2>&1 &
  ssh_pid=$!
  pids+=("$ssh_pid")
  local up=0
  for _ in $(seq 100); do
    if ip netns exec "$NS_C" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SSH_PORT" 2>/dev/null; then up=1; break; fi
    sleep 0.1
  done
  if ((up)); then
    # sshd's processes but its listener: the connection's privileged and unprivileged halves.
    srv_pids() {
      local k
      for k in $(pgrep -P "$sshd_pid"); do echo "$k"; pgrep -P "$k"; done
    }
    cli_pids() { echo "$ssh_pid"; }
    measure "$row" ssh-L "127.0.0.1:$SSH_PORT" "${TCP_CCS%% *}"
  else
    echo "  ssh -L did not come up:" >&2
    cat "$work/sshd.log" "$work/ssh.log" >&2
  fi
  srv_pids() { :; }
  cli_pids() { :; }
  stop_pid "$ssh_pid"
  stop_pid "$sshd_pid"
  ip -n "$NS_C" route replace "$ADDR_S" dev "$TUN_C"
  ip -n "$NS_S" route replace "$ADDR_C" dev "$TUN_S"
}

setup_namespaces
ip netns exec "$NS_S" "$bin/velorift-rdp-load" serve --tcp-cc cubic --listen "0.0.0.0:$APP_PORT" >"$work/app.log" 2>&1 &
pids+=($!)
wait_for_line "$work/app.log" serving

echo "velorift lossy-link benchmark: ${RATE_MBIT} Mbit/s, queue $([[ -n ${QUEUE_MS:-} ]] && echo "$QUEUE_MS ms" || echo "1 BDP"), bulk ${BULK_BYTES} B (cap ${BULK_MAX_S}s)," \
  "latency runs ${RTT_S}s; seed $SEED${BURST:+, burst loss $BURST}"
echo "direct TCP: $TCP_CCS set per socket (namespace default: $(ip netns exec "$NS_C" sysctl -n net.ipv4.tcp_congestion_control))"
started=$(date +%s)
for entry in $ROWS; do
  oneway=${entry%%:*}
  loss=${entry##*:}
  row="rtt$((oneway * 2))ms/loss${loss}%"
  echo "== $row"
  linklog=$work/link-$oneway-$loss.log
  start_link "$oneway" "$loss" "$linklog"
  if [[ -z ${NO_TCP:-} ]]; then
    for tcc in $TCP_CCS; do measure "$row" "tcp-$tcc" "$ADDR_S:$APP_PORT" "$tcc"; done
  fi
  if [[ " $PATHS " == *" quic "* ]]; then
    for rep in $(seq "$REPS"); do
    for cc in $CCS; do
    for red in ${REDUNDANCY:-default}; do
    for tx in ${TRANSMISSIONS:-default}; do
      extra=()
      name=quic-$cc
      if [[ $red != default ]]; then
        extra+=(--redundancy-ms "$red")
        name+=/r$red
      fi
      if [[ $tx != default ]]; then
        extra+=(--transmissions "$tx")
        name+=/t$tx
      fi
      run_tunnel "$row" "$name" "$entry-$cc-$red-$tx-$rep" quic --cc "$cc" "${extra[@]}"
    done
    done
    done
    done
  fi
  [[ -n ${SSH:-} ]] && run_ssh "$row"
  if [[ " $PATHS " == *" tcp "* ]]; then
    # The same link, now dropping the tunnel's UDP port: a network that blocks UDP.
    stop_link
    grep -v '^state\|^ready' "$linklog" | sed 's/^/  link /' || true
    linklog=$work/link-$oneway-$loss-udp-blocked.log
    start_link "$oneway" "$loss" "$linklog" --block-udp-port "$TUNNEL_PORT"
    for rep in $(seq "$REPS"); do
    for tcc in $TCP_PATH_CCS; do
      set_route_cc "$tcc"
      run_tunnel "$row" "tlstcp-$tcc" "$entry-tlstcp-$tcc-$rep" tcp
    done
    done
  fi
  stop_link
  grep -v '^state\|^ready' "$linklog" | sed 's/^/  link /' || true
done
echo "grid took $(( $(date +%s) - started ))s"

echo
echo "Summary (ratios against direct TCP in the same row; bulk: higher is better, latency: lower is better)"
awk -F'\t' '
  function r(a, b) { return (a == "-" || b == "-" || b + 0 == 0) ? "-" : sprintf("%.2fx", a / b) }
  BEGIN { printf "%-18s %-15s %9s %6s %9s %6s %17s %23s %8s %17s %7s %7s %8s %19s %6s %18s %11s\n", "row", "path", "down Mb/s", "ratio",
          "up Mb/s", "ratio", "idle p50/95/99", "echo p50/95/99/99.9", "B/exch", "loaded p50/95/99", "p95 r", "p99 r", "bg Mb/s",
          "loaded up p50/95/99", "bg up", "CPU s/GiB down s/c", "up s/c" }
  {
    # The first TCP row of each link row is what the ratios compare with.
    if ($1 != row) { row = $1; tb = "-"; tu = "-"; tl = "-"; tl99 = "-"; ref = 0 }
    if ($2 ~ /^tcp/ && !ref) { ref = 1; tb = $3; tu = $13; tl = $9; tl99 = $10 }
    capped = ($4 == "0") ? "*" : " "
    ucapped = ($14 == "0") ? "*" : " "
    printf "%-18s %-15s %8s%s %6s %8s%s %6s %17s %23s %8s %17s %7s %7s %8s %19s %6s %18s %11s\n", $1, $2, $3, capped, r($3, tb),
           $13, ucapped, r($13, tu), $5 "/" $6 "/" $7, $15 "/" $16 "/" $17 "/" $19, $18, $8 "/" $9 "/" $10, r($9, tl), r($10, tl99), $11,
           $20 "/" $21 "/" $22, $23, $24 "/" $25, $26 "/" $27
  }' "$results"
echo "(* = bulk transfer hit the ${BULK_MAX_S}s cap: rate over what arrived)"
