#pragma once
// Coming back after an outage. QUIC's probe timeout doubles each time it
// fires unanswered, so after a few seconds without the peer the next probe
// is seconds away and the session stays frozen long after the link is back.
// ngtcp2 0.12 has no knob for that back-off; two steps within its API get the
// traffic moving again within about one probe interval of the link's return:
//  - while backed off (a probe timeout has fired unanswered), and right
//    after the peer last sent us stream data, the keep-alive runs every
//    `outageProbe` instead of every few seconds: a side whose congestion
//    window has room (an interactive side, or the receiver of a download)
//    sends a small PING after that much silence, and keeps doing so while the
//    PINGs go unanswered; one of them gets through as soon as the link does.
//    An idle connection sends one or two such PINGs after its last data;
//    once they are acknowledged the usual keep-alive applies;
//  - when a packet from the peer arrives while we are backed off and it
//    acknowledges nothing of ours, the peer is reachable again but our data
//    sits in a window nobody will acknowledge until our next probe: we tell
//    ngtcp2 that its probe time has come (the probe bypasses the congestion
//    window), at most once per round trip.
// The two decisions are pure functions (table-tested); OutageRecovery below
// applies them to one connection and keeps what they need between packets.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

namespace velorift {

// What the connection looks like at one moment (ngtcp2 times, nanoseconds).
struct OutageView {
  bool handshakeDone = false;
  ngtcp2_tstamp now = 0;
  size_t ptoCount = 0;
  ngtcp2_tstamp lossTimer = UINT64_MAX;  // ngtcp2's loss detection timer
  ngtcp2_tstamp idleExpiry = UINT64_MAX;
  ngtcp2_duration smoothedRtt = 0;
  ngtcp2_duration latestRtt = 0;
  ngtcp2_tstamp lastPeerData = 0;  // when the peer's stream data last arrived (0: never)
};

// The keep-alive interval to use now: `outageProbe` (when shorter than the
// usual one) while backed off or within two such intervals of the peer's last
// stream data, else `usual`. 0 outageProbe: the feature is off.
ngtcp2_duration keepAliveInterval(const OutageView& v, ngtcp2_duration usual, ngtcp2_duration outageProbe);

// Whether a packet just read from the peer should fire our probe now, and
// with which time to hand ngtcp2_conn_handle_expiry (0: leave it). `acked`:
// the packet acknowledged something of ours (then the window drains and
// traffic resumes by itself). `lastKick`: when this last fired (0: never).
// Fires only after the handshake, while backed off, when the probe would
// otherwise come more than two round trips later (a nearer timer may be a
// time-threshold loss, which must not be brought forward), and when that
// time is before the idle expiry (ngtcp2 would close the connection).
ngtcp2_tstamp probeOnPeerReturn(const OutageView& v, bool acked, ngtcp2_tstamp lastKick, bool enabled);

// Both steps for one connection (engine thread). The connection brackets
// each packet it reads with beginRead/endRead, reports stream data from the
// peer, and lets it adjust the keep-alive whenever it re-arms its timer.
class OutageRecovery {
 public:
  // `outageProbe`, `keepAlive`, `idleTimeout`: ngtcp2 durations; a zero
  // outageProbe turns both steps off.
  OutageRecovery(ngtcp2_duration outageProbe, ngtcp2_duration keepAlive, ngtcp2_duration idleTimeout)
      : outageProbe_(outageProbe), keepAlive_(keepAlive), idleTimeout_(idleTimeout) {}

  // The usual keep-alive, from the connection's start.
  void start(ngtcp2_conn* conn) { ngtcp2_conn_set_keep_alive_timeout(conn, keepAlive_); }
  void beginRead(ngtcp2_conn* conn, ngtcp2_tstamp ts);
  // The packet being read carried stream data.
  void peerData() { lastPeerData_ = readTs_; }
  // After the packet read from `path` was taken: fires the probe now when
  // the peer is back (see above). Returns ngtcp2's error (0: none).
  int endRead(ngtcp2_conn* conn, bool handshakeDone, const ngtcp2_path& path, ngtcp2_tstamp now);
  void adjustKeepAlive(ngtcp2_conn* conn, bool handshakeDone, ngtcp2_tstamp now);
  // ", early probes N[, outage keep-alive]" for the connection's state report.
  std::string describe() const;

 private:
  const ngtcp2_duration outageProbe_, keepAlive_, idleTimeout_;
  bool keepAliveShortened_ = false;  // the keep-alive runs at outageProbe_
  ngtcp2_conn_stat before_{};       // the transport before the packet being read
  ngtcp2_tstamp readTs_ = 0;        // time of the packet being read
  ngtcp2_tstamp lastPeerData_ = 0;  // when the peer's stream data last arrived
  ngtcp2_tstamp lastProbe_ = 0;
  uint64_t probes_ = 0;  // probes fired early because the peer was heard again
};

}  // namespace velorift
