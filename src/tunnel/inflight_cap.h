#pragma once
// Keeps bulk streams from filling the bottleneck's queue, where every
// interactive answer of the connection would wait behind them.
// ngtcp2 0.12's BBR keeps its window at twice its bandwidth estimate times
// the minimum RTT (more while it probes or its estimate runs high), so with a
// bulk transfer running the bottleneck queue holds up to a round trip's worth
// of data: at 50 ms RTT every answer waited 40 ms in it (measured). Once the
// delivery rate has stopped growing (the pipe is full, as BBR itself judges
// it), bulk data (streams with a lot queued, send_order.h) waits while the
// bytes in flight exceed kGain x delivery rate x minimum RTT; small streams,
// ACKs and retransmissions always go.
// The rate is the cap's own: stream bytes acknowledged over a round trip,
// the best of the last kRateRounds. ngtcp2's delivery_rate_sec is a
// maximum over many samples, 9-22 % above what the link carries, and holds
// that value through BBR's ProbeRTT, which left a standing queue of 18-26 ms
// at 50 ms (measured); it only bounds the cap's own rate from above, which
// counts the bytes behind a lost packet late, all at once. With a gain
// above one the estimate corrects itself: a cap below the path's BDP
// delivers kGain x the estimate in the next round trip, one above it
// delivers what the link carries. A round trip in
// which bulk never waited for the cap (the sender had less to send, or
// BBR's own window was smaller) can only raise the estimate.
// Not on a lossy path, where the cap cut bulk throughput by 10-35 %
// (bench/lossy/README.md): while ngtcp2 started
// kLossyRecoveries recovery periods in the last kLossQuiet round trips
// (random loss starts one nearly every round trip), nothing is held. A
// single recovery does not count: that is the queue overflowing once
// before the cap engaged.
// Pure arithmetic here; QuicConnection feeds it ngtcp2's figures.
#include <array>
#include <cstddef>
#include <cstdint>

namespace velorift {

class InflightCap {
 public:
  // Above one by enough to grow past the headers: the rate counts stream
  // bytes, the bytes in flight whole packets (about 4 % more).
  static constexpr double kGain = 1.15;
  static constexpr uint64_t kFloor = 64 * 1024;  // never holds a window below this

  // After reading the peer's packets at `now` (ns): ngtcp2's delivery rate
  // (bytes/s, 0: none yet), minimum RTT (ns, UINT64_MAX: none yet) and the
  // start of its latest congestion recovery (a loss; UINT64_MAX or 0: none).
  void onAck(uint64_t now, uint64_t deliveryRate, uint64_t minRtt, uint64_t recoveryStart);
  // Stream bytes the peer acknowledged for the first time.
  void delivered(uint64_t bytes) { delivered_ += bytes; }
  // Bulk data waited for the cap during this round trip.
  void held() { held_ = true; }
  // How many bytes may be in flight before bulk data waits; UINT64_MAX while
  // the rate is still growing (start-up, a new transfer after a lull) or unknown.
  uint64_t limit(uint64_t minRtt) const;
  // Bytes per second the cap holds to (0: none measured yet).
  uint64_t rate() const;

 private:
  static constexpr size_t kFlatToEngage = 3;  // round trips without 25 % growth
  static constexpr uint64_t kLossQuiet = 8;  // round trips a lossy spell lasts
  static constexpr size_t kLossyRecoveries = 3;
  static constexpr size_t kRateRounds = 3;

  uint64_t roundStart_ = 0;
  uint64_t fullRate_ = 0;  // the rate growth is measured against
  size_t flat_ = 0;        // round trips in a row that did not grow the rate by 25 %
  uint64_t lastRecovery_ = 0;
  std::array<uint64_t, kLossyRecoveries> recoveries_{};  // when the latest ones were seen, a ring
  size_t nextRecovery_ = 0;
  uint64_t quietFrom_ = 0;  // lossy until this time
  uint64_t now_ = 0;
  uint64_t delivered_ = 0;       // stream bytes acknowledged, ever
  uint64_t roundDelivered_ = 0;  // delivered_ when the current round trip began
  bool held_ = false;            // bulk waited for the cap in the current round trip
  std::array<uint64_t, kRateRounds> rates_{};  // the latest round trips' rates, a ring
  size_t nextRate_ = 0;
};

}  // namespace velorift
