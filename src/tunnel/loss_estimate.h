#pragma once
// How often the path loses a datagram, for deciding how many times a small
// write goes out (redundant_send.h). One per connection, engine thread.
//
// The input is what the sender can see: the packets with stream data it
// sent, each with the number of times it went out (1, or with its copies),
// and the packets ngtcp2 declared lost (ngtcp2 0.12 counts them per stream).
// A packet sent k times is lost only when all k are, p^k, so losses alone
// would read a lossy path as clean once the copies work; the estimate is the
// p that explains the losses seen given how often each packet went out:
// sum over k of (packets sent k times) * p^k = packets lost. Both sums fade
// with a half-life of kMemory.
//
// That estimate replaces what is held when it is higher, or when the sums
// carry evidence: at the held rate they would have seen kEvidence losses
// (bulk data, sent once, gives that within a second). Otherwise what is held
// fades with a half-life of kHold. While the copies hide nearly every loss
// the sums carry almost no evidence either way (at 5 % and three
// transmissions, one loss in 8000 packets), so without the hold the
// estimate would fall as soon as the copies worked, the copies would stop
// and the losses return. With it a lossy path keeps its copies (the hold
// fades until a loss that gets through lifts it again); a path that turned
// clean goes back to one transmission a few minutes after bulk data shows
// it, or after some twenty minutes of small writes alone. A new connection
// starts at kStart: two transmissions, as a path of unknown quality deserves.
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>

namespace velorift {

class LossEstimate {
 public:
  static constexpr int kMaxTransmissions = 4;
  static constexpr ngtcp2_duration kMemory = 10 * NGTCP2_SECONDS;
  static constexpr ngtcp2_duration kHold = 120 * NGTCP2_SECONDS;
  static constexpr double kEvidence = 8;
  // Loss-free packets every estimate starts from, so that one early loss
  // (a packet in the first handful) does not read as a path losing a third.
  static constexpr double kPriorPackets = 10;
  static constexpr double kStart = 0.008;
  // What may be left per direction: a message lost in every transmission.
  // An exchange has two directions, so 2e-4 of exchanges wait for a
  // retransmission: the echo's p99.9 at the floor with room to spare (at
  // 5e-4 a 3000-exchange run at 2 % loss saw 2 and 6 in two runs, the p99.9
  // on the edge by construction).
  static constexpr double kResidual = 1e-4;

  // `transmissions`: 1 to kMaxTransmissions.
  void sent(int transmissions, uint64_t packets, ngtcp2_tstamp now);
  void lost(uint64_t packets, ngtcp2_tstamp now);
  // `packets` counted as sent `from` times turned out to be sent `to` times.
  void moved(int from, int to, uint64_t packets, ngtcp2_tstamp now);
  // The held estimate at `now`.
  double rate(ngtcp2_tstamp now) const;
  // The fewest transmissions that leave at most kResidual of a message
  // lost at rate(now), at most kMaxTransmissions.
  int transmissionsFor(ngtcp2_tstamp now) const;

 private:
  void fade(ngtcp2_tstamp now);
  void update(ngtcp2_tstamp now);
  // Packets the sums would have lost at rate p.
  double expected(double p) const;
  double solve() const;

  std::array<double, kMaxTransmissions + 1> sent_{};  // by transmissions
  double lost_ = 0;
  ngtcp2_tstamp sumsAt_ = 0;  // 0: nothing seen yet
  double held_ = kStart;
  ngtcp2_tstamp heldAt_ = 0;  // 0: from the first call on
};

}  // namespace velorift
