#pragma once
// Sending small interactive writes more than once. On a lossy path a lost
// packet of a keystroke or its answer costs at least one more round trip
// before loss recovery notices (a probe timeout when nothing follows it),
// while a direct TCP connection pays the same or worse. When the connection
// has nothing more to send and what it just wrote is small, the same
// encrypted datagrams go out again, a few milliseconds apart: if any copy
// arrives, the message does. The receiver drops the later copies by their
// packet number (ngtcp2 discards a duplicate after decrypting it, before any
// frame is looked at, and changes no state), so nothing above QUIC sees them.
//
// Which writes are repeated (RedundantSend::endWrite):
//  - only after the handshake, and only writes that carried stream data (no
//    ACK-only, PING or handshake packets: their loss does not hold an answer
//    back);
//  - only when the writer stopped because there was nothing more to send,
//    never when it stopped for the congestion window, pacing or its own
//    per-pass limit (bulk data never gets copies);
//  - only when the write is small: at most kMaxPackets datagrams and
//    kMaxBytes bytes. That covers an input event, its echo and a small screen
//    update such as a typed glyph (a 4 KiB answer is three datagrams); a bulk
//    transfer's tail is usually larger, and the budget bounds it anyway;
//  - only when the congestion window has room for the copies as well;
//  - only while the budget lasts: a token bucket of kBudgetBytesPerSecond
//    (1 Mbit/s) with a burst of kBudgetBurstBytes, so the copies can never
//    cost more than that, whatever the application does (when it cannot pay
//    for every copy a write would get, the write gets as many as it can).
// How many times: as the connection's loss estimate asks (loss_estimate.h:
// the fewest transmissions that leave at most 1e-4 of a message lost, one on
// a clean path, up to four from 5 % loss), or a fixed number. The copies are
// spread evenly over `delay` (not at once: losses on real links come in
// short bursts; the last copy comes a whole delay later, the first sooner
// the more copies there are, so a lost original costs less on a path that
// loses more) unless by then the congestion window is full or the
// connection moved to another path.
// Pure bookkeeping here; CopySender hands it the packets and sends.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/udp.h"
#include "tunnel/loss_estimate.h"

namespace velorift {

// The limits of what gets repeated; the defaults are the engine's.
struct RedundancyLimits {
  static constexpr size_t kMaxPackets = 4;
  static constexpr size_t kMaxBytes = 5000;
  static constexpr uint64_t kBudgetBytesPerSecond = 125000;
  static constexpr uint64_t kBudgetBurstBytes = 16000;

  ngtcp2_duration delay = 0;  // 0: off; else when the last copy goes
  // Transmissions of a repeated write: 0 follows the loss estimate, 1 to
  // LossEstimate::kMaxTransmissions fixes it.
  int transmissions = 0;
  size_t maxPackets = kMaxPackets;
  size_t maxBytes = kMaxBytes;
  uint64_t budgetBytesPerSecond = kBudgetBytesPerSecond;
  uint64_t budgetBurstBytes = kBudgetBurstBytes;
};

// An encrypted datagram kept to go out later (a copy, a parity datagram):
// its bytes, and where and how it leaves.
struct StoredDatagram {
  std::vector<uint8_t> data;
  platform::SockAddr local, remote;
  uint8_t ecn = 0;
};

// How one run of the write loop ended.
struct WriteSummary {
  ngtcp2_tstamp now = 0;
  bool handshakeDone = false;
  size_t streamPackets = 0;  // packets that carried stream data
  // The loop stopped because nothing was left to send (not the congestion
  // window, pacing, the per-pass limit or a full socket).
  bool applicationLimited = false;
  uint64_t cwndLeft = 0;  // after the write
};

// A token bucket of bytes, refilled at `rate` per second up to `burst`.
class ByteBudget {
 public:
  ByteBudget(uint64_t ratePerSecond, uint64_t burst) : rate_(ratePerSecond), burst_(burst), tokens_(burst) {}
  // Takes `n` bytes if that many are left at `now`.
  bool take(uint64_t n, ngtcp2_tstamp now);

 private:
  uint64_t rate_, burst_;
  uint64_t tokens_;  // whole bytes
  ngtcp2_tstamp last_ = 0;
};

class RedundantSend {
 public:
  struct Copy : StoredDatagram {
    ngtcp2_tstamp due = 0;
  };

  explicit RedundantSend(const RedundancyLimits& limits);
  bool enabled() const { return limits_.delay != 0; }
  // Whether the packets of the current write are still being kept.
  bool staging() const { return enabled() && !tooLarge_; }

  // One run of the write loop: each packet as written, then how it ended.
  // endWrite keeps the copies when the write is to be repeated and returns
  // when the earliest copy is due (0: nothing waits).
  void beginWrite();
  void packetWritten(const uint8_t* data, size_t len, const platform::SockAddr& local,
                     const platform::SockAddr& remote, uint8_t ecn);
  ngtcp2_tstamp endWrite(const WriteSummary& w);

  // The copies due at `now`, oldest first; the others stay. `nextDue`: when
  // the next one waiting is due (0: none).
  std::vector<Copy> takeDue(ngtcp2_tstamp now, ngtcp2_tstamp& nextDue);
  void clear() { waiting_.clear(); }

  // The connection did not send a due copy (full window, another path).
  void dropped(const Copy& c) { ++copiesDropped_; bytesDropped_ += c.data.size(); }
  // ngtcp2 declared `packets` packets with stream data lost.
  void lost(uint64_t packets, ngtcp2_tstamp now) { loss_.lost(packets, now); }
  // Parity went out for `packets` packets sent once (parity_send.h): for the
  // loss estimate they count as sent twice, as a lost one is rebuilt unless
  // another of its group is lost too.
  void parityCovered(uint64_t packets, ngtcp2_tstamp now) { loss_.moved(1, 2, packets, now); }
  // What the next small write gets, and the loss estimate behind it.
  int transmissionsNow(ngtcp2_tstamp now) const;
  double lossRate(ngtcp2_tstamp now) const { return loss_.rate(now); }

  // Counters: writes repeated, their datagrams and bytes, writes the budget
  // refused, and copies not sent after all.
  uint64_t writesRepeated() const { return writesRepeated_; }
  uint64_t copiesQueued() const { return copiesQueued_; }
  uint64_t bytesQueued() const { return bytesQueued_; }
  uint64_t writesOverBudget() const { return overBudget_; }
  uint64_t copiesDropped() const { return copiesDropped_; }
  uint64_t bytesDropped() const { return bytesDropped_; }

 private:
  RedundancyLimits limits_;
  ByteBudget budget_;
  LossEstimate loss_;
  std::vector<Copy> staged_;  // this write's packets, while it stays small
  size_t stagedBytes_ = 0;
  bool tooLarge_ = false;
  std::deque<Copy> waiting_;  // by due time
  uint64_t writesRepeated_ = 0, copiesQueued_ = 0, bytesQueued_ = 0, overBudget_ = 0;
  uint64_t copiesDropped_ = 0, bytesDropped_ = 0;
};

}  // namespace velorift
