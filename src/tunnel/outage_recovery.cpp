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

namespace {

// `heardAt`: when a packet from the peer was last read (0: unknown), from
// which the idle timeout runs again.
OutageView outageView(ngtcp2_conn* conn, const ngtcp2_conn_stat& st, bool handshakeDone, ngtcp2_tstamp now,
                      ngtcp2_tstamp heardAt, ngtcp2_duration localIdle) {
  OutageView v;
  v.handshakeDone = handshakeDone;
  v.now = now;
  v.ptoCount = st.pto_count;
  v.lossTimer = st.loss_detection_timer;
  // ngtcp2 0.12 does not export its idle expiry; the negotiated timeout from
  // the last packet heard is a lower bound of it.
  ngtcp2_duration idle = localIdle;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn)) {
    if (remote->max_idle_timeout != 0 && (idle == 0 || remote->max_idle_timeout < idle)) idle = remote->max_idle_timeout;
  }
  v.idleExpiry = heardAt == 0 || idle == 0 ? UINT64_MAX : heardAt + idle;
  v.smoothedRtt = st.smoothed_rtt;
  v.latestRtt = st.latest_rtt;
  return v;
}

}  // namespace

void OutageRecovery::beginRead(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  readTs_ = ts;
  if (outageProbe_ != 0) ngtcp2_conn_get_conn_stat(conn, &before_);
}

void OutageRecovery::adjustKeepAlive(ngtcp2_conn* conn, bool handshakeDone, ngtcp2_tstamp now) {
  if (outageProbe_ == 0) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  OutageView v = outageView(conn, st, handshakeDone, now, 0, 0);
  v.lastPeerData = lastPeerData_;
  const ngtcp2_duration want = keepAliveInterval(v, keepAlive_, outageProbe_);
  const bool shortened = want != keepAlive_;
  if (shortened == keepAliveShortened_) return;
  keepAliveShortened_ = shortened;
  ngtcp2_conn_set_keep_alive_timeout(conn, want);
}

// ngtcp2_conn_handle_expiry with the loss timer's own time makes ngtcp2 run
// its probe timeout now rather than later. What else that time touches was
// checked in ngtcp2 0.12: it is before the idle expiry (else IDLE_CLOSE,
// returned before anything changes) and after the handshake (no handshake
// timeout); the ack-delay, keep-alive and pacing timers it expires early
// only let an ACK, a PING or a packet go out sooner; lost packets kept for
// spurious-loss detection, retired connection IDs and an unanswered PMTU
// probe are let go sooner; it is more than two round trips out, so it is a
// probe timeout and not a time-threshold loss (no congestion event is dated
// in the future). Later calls with the real (earlier) time are fine: nothing
// asserts that these times only grow, and the probes are written with the
// real time, so the next timeout counts from them.
int OutageRecovery::endRead(ngtcp2_conn* conn, bool handshakeDone, const ngtcp2_path& path, ngtcp2_tstamp now) {
  if (outageProbe_ == 0 || !handshakeDone) return 0;
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn, &after);
  const bool acked = after.bytes_in_flight < before_.bytes_in_flight || after.pto_count < before_.pto_count;
  // Only for the path in use: a packet from a new address starts a path
  // validation, whose timers an early expiry would cut short.
  if (!ngtcp2_path_eq(ngtcp2_conn_get_path(conn), &path)) return 0;
  const ngtcp2_tstamp at =
      probeOnPeerReturn(outageView(conn, after, handshakeDone, now, readTs_, idleTimeout_), acked, lastProbe_, true);
  if (at == 0) return 0;
  lastProbe_ = now;
  int rv = ngtcp2_conn_handle_expiry(conn, at);
  // The packet did not restart the idle timer after all (ngtcp2 dropped it):
  // ngtcp2 checks that first and changes nothing; the real expiry decides.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return 0;
  if (rv == 0) ++probes_;
  return rv;
}

std::string OutageRecovery::describe() const {
  return ", early probes " + std::to_string(probes_) + (keepAliveShortened_ ? ", outage keep-alive" : "");
}

}  // namespace velorift
