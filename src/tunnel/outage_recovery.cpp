#include "tunnel/outage_recovery.h"

#include <algorithm>

namespace velorift {

ngtcp2_duration keepAliveInterval(const OutageView& v, ngtcp2_duration usual, ngtcp2_duration outageProbe) {
  const bool recentData = v.lastPeerData != 0 && v.now < v.lastPeerData + 2 * outageProbe;
  if (outageProbe == 0 || !v.handshakeDone || (v.ptoCount == 0 && !recentData)) return usual;
  return usual == 0 ? outageProbe : std::min(usual, outageProbe);
}

ngtcp2_tstamp probeOnPeerReturn(const OutageView& v, bool acked, ngtcp2_tstamp lastKick, bool enabled) {
  if (!enabled || !v.handshakeDone || acked || v.ptoCount == 0) return 0;
  if (v.lossTimer == UINT64_MAX || v.lossTimer >= v.idleExpiry) return 0;
  const ngtcp2_duration rtt = std::max(v.smoothedRtt, v.latestRtt);
  // Once per round trip: the answer to the last one is still on its way.
  if (lastKick != 0 && v.now < lastKick + std::max<ngtcp2_duration>(v.smoothedRtt, NGTCP2_MILLISECONDS)) return 0;
  if (v.lossTimer <= v.now + 2 * rtt) return 0;
  return v.lossTimer;
}

}  // namespace velorift
