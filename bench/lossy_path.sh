#!/usr/bin/env bash
# Congestion control on a lossy path: runs velorift-bench inside a private
# network namespace whose loopback has netem delay and loss, once per
# algorithm. Needs root (ip netns, tc). Bounded: small transfers, few rounds.
#   bench/lossy_path.sh BUILD_BIN_DIR [delay_ms] [loss_percent]
set -euo pipefail
bin=${1:?usage: lossy_path.sh BUILD_BIN_DIR [delay_ms] [loss_percent]}
delay=${2:-10}
loss=${3:-1}
ns=velorift-bench-$$
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" tc qdisc add dev lo root netem delay "${delay}ms" loss "${loss}%"
echo "loopback with netem delay ${delay}ms loss ${loss}% on every hop"
for cc in cubic bbr bbr2 reno; do
  timeout 120 ip netns exec "$ns" "$bin/velorift-bench" --bytes 8 --rounds 100 --session-kib 64 --cc "$cc" \
    | grep -E 'velorift-bench|upload|download|p50 \(|aggregate|byte-exact' || echo "$cc: run failed"
done
