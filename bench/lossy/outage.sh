#!/usr/bin/env bash
# Coming back after an outage: how long after the link returns does a 64-byte
# echo move again, with a bulk download on the same tunnel connection?
# Needs root (ip netns, /dev/net/tun).
#
#   bench/lossy/outage.sh BUILD_BIN_DIR
#
# Two namespaces, vr-out-c and vr-out-s, joined by velorift-link-emulator
# (RTT 50 ms, 100 Mbit/s, drop-tail queue of one BDP, no random loss).
# vr-out-s runs the stand-in desktop (velorift-rdp-load serve) and
# velorift-tunnel; vr-out-c runs velorift-client and one
# `velorift-rdp-load rtt --background`: a continuous download and a 64-byte
# request / 64-byte answer every 20 ms, both streams of the one QUIC
# connection. After a few seconds the emulator drops everything both ways for
# OUTAGES seconds (SIGUSR2 on, SIGUSR2 off); "recovery" is the time from the
# link's return to the first echo answer after it. Every probe setting
# (PROBES: --outage-probe-ms of both ends, 0 = QUIC's own back-off) runs REPS
# times per outage length, in turn, in the same run. Also reported: what the
# emulator dropped meanwhile each way (the cost of probing while the link is
# down), and whether every session survived (the echo ended without an error,
# the download did not end early, neither end logged a closed connection).
#
# Each outage lasts its nominal length plus a random 0-JITTER_MS: with a
# fixed length the link returns at the same point of both ends' probe and
# keep-alive schedules every time, so one setting can look lucky or unlucky
# at one length; the spread is what users meet.
#
# Environment: OUTAGES="2 5 10" PROBES="0 400" REPS=3 JITTER_MS=500 SEED=1 KEEP_LOGS=1
set -euo pipefail

bin=${1:?usage: outage.sh BUILD_BIN_DIR}
bin=$(cd "$bin" && pwd)
for tool in velorift-link-emulator velorift-rdp-load velorift-tunnel velorift-client; do
  [[ -x $bin/$tool ]] || { echo "missing $bin/$tool (build the bench targets first)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "outage.sh needs root (ip netns, TUN devices)" >&2; exit 2; }

NS_C=vr-out-c
NS_S=vr-out-s
TUN_C=vrout-c
TUN_S=vrout-s
ADDR_C=10.214.0.1
ADDR_S=10.214.0.2
APP_PORT=3389
TUNNEL_PORT=4433
CLIENT_PORT=13389
OUTAGES=${OUTAGES:-"2 5 10"}
PROBES=${PROBES:-"0 400"}
REPS=${REPS:-3}
JITTER_MS=${JITTER_MS:-500}
RANDOM=${SEED:-1}
LEAD_S=4    # traffic before the outage
TAIL_S=4    # traffic after the link's return

work=$(mktemp -d /tmp/velorift-outage.XXXXXX)
results=$work/results.tsv
export VELORIFT_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

# shellcheck source=bench/lossy/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lossy_init

setup_namespaces
link_log=$work/link.log
start_link_emulator "$link_log" --delay-ms 25 --loss 0 --rate-mbit 100 --seed 7 --max-seconds 3600

ip netns exec "$NS_S" "$bin/velorift-rdp-load" serve --listen "0.0.0.0:$APP_PORT" >"$work/app.log" 2>&1 &
pids+=($!)
wait_for_line "$work/app.log" serving

# one PROBE_MS OUTAGE_S REP JITTER_MS
one() {
  local probe=$1 outage=$2 rep=$3 jitter=$4 tag="p$1-o$2-r$3"
  ip netns exec "$NS_S" "$bin/velorift-tunnel" --port "$TUNNEL_PORT" --target-port "$APP_PORT" \
    --outage-probe-ms "$probe" >"$work/tunnel-$tag.log" 2>&1 &
  local tpid=$!
  sleep 0.3
  ip netns exec "$NS_C" "$bin/velorift-client" --server "$ADDR_S:$TUNNEL_PORT" --listen "127.0.0.1:$CLIENT_PORT" \
    --outage-probe-ms "$probe" >"$work/client-$tag.log" 2>&1 &
  local cpid=$!
  if ! wait_for_line "$work/client-$tag.log" "listening on" 150; then
    stop_pid "$cpid"; stop_pid "$tpid"
    printf '%s\t%s\t%s\t-\t-\t-\tno-client\n' "$probe" "$outage" "$rep" >>"$results"
    return
  fi
  local seconds=$((LEAD_S + outage + TAIL_S))
  timeout $((seconds + 60)) ip netns exec "$NS_C" "$bin/velorift-rdp-load" rtt --connect "127.0.0.1:$CLIENT_PORT" \
    --background "127.0.0.1:$CLIENT_PORT" --resp 64 --gap-ms 20 --seconds "$seconds" --max-count 1000000 \
    --timeline "$work/timeline-$tag.txt" >"$work/rtt-$tag.log" 2>&1 &
  local rpid=$!
  # The rtt tool warms up (one exchange, then 1 s for the download to ramp).
  sleep $((LEAD_S))
  kill -USR2 "$link_pid"
  sleep "$(awk -v s="$outage" -v j="$jitter" 'BEGIN { printf "%.3f", s + j / 1000 }')"
  kill -USR2 "$link_pid"
  wait "$rpid" || true
  sleep 0.2
  local off dropped rtt_line recovery intact=yes
  off=$(grep '^outage off at' "$link_log" | tail -1)
  dropped=$(sed 's/.* dropped //' <<<"$off")
  local off_ms=${off#outage off at }
  off_ms=${off_ms%% *}
  recovery=$(awk -v t="$off_ms" '$1 > t { printf "%.2f", ($1 - t) / 1000; found = 1; exit } END { if (!found) print "-" }' \
    "$work/timeline-$tag.txt")
  rtt_line=$(cat "$work/rtt-$tag.log")
  grep -q 'error=\|bg_lost=1' <<<"$rtt_line" && intact=no
  grep -qi 'connection to server lost\|cannot connect\|cannot open' "$work/client-$tag.log" && intact=no
  stop_pid "$cpid"
  stop_pid "$tpid"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$probe" "$outage" "$rep" "$recovery" "$intact" "$dropped" >>"$results"
  printf '  probe %-4s outage %2ss +%3s ms rep %s: echo again after %ss, sessions intact: %s, dropped during outage: %s\n' \
    "$probe" "$outage" "$jitter" "$rep" "$recovery" "$intact" "$dropped"
}

echo "velorift outage benchmark: RTT 50 ms, 100 Mbit/s, download + 64 B echo every 20 ms on one tunnel connection"
for outage in $OUTAGES; do
  for rep in $(seq "$REPS"); do
    # Every setting meets the same extra length in a rep.
    jitter=$((JITTER_MS > 0 ? RANDOM % JITTER_MS : 0))
    for probe in $PROBES; do one "$probe" "$outage" "$rep" "$jitter"; done
  done
done

echo
echo "Summary: seconds from the link's return to the next echo answer (min / median / mean / max of $REPS)"
printf "%-14s %-8s %-29s %s\n" "outage-probe" "outage" "recovery s" "sessions lost"
awk -F'\t' '
  { key = $1 " " $2; n[key]++; v[key, n[key]] = $4; if ($5 != "yes") bad[key]++; keys[key] = 1 }
  END {
    for (key in keys) {
      m = n[key]
      sum = 0
      for (i = 1; i <= m; i++) { a[i] = v[key, i]; sum += a[i] }
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      split(key, k, " ")
      printf "%-14s %-8s %-29s %d\n", (k[1] == 0 ? "off" : k[1] "ms"), k[2] "s", a[1] " / " a[int((m + 1) / 2)] " / " sprintf("%.2f", sum / m) " / " a[m], bad[key] + 0
    }
  }' "$results" | sort -k2,2n -k1,1r
