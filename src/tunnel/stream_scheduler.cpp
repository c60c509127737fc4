#include "tunnel/stream_scheduler.h"

#include <algorithm>

#include "tunnel/quic_stream.h"

namespace velorift {

QuicStream* StreamScheduler::find(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void StreamScheduler::add(int64_t id) {
  if (flowBlocked_.count(id) == 0 && queued_.insert(id).second) turn_.push_back(id);
}

void StreamScheduler::clear() {
  turn_.clear();
  queued_.clear();
  flowBlocked_.clear();
}

void StreamScheduler::beginPass(uint64_t now, uint64_t inFlight, uint64_t cwnd, uint64_t packetSize,
                                uint64_t minRtt) {
  inFlight_ = inFlight;
  bulkLimit_ = cap_.limit(minRtt);
  // Never slower than the cap's own window per round trip: held at its
  // floor with the rate of a quiet spell (the client's upload after a
  // download: 1 KB/s), bulk waited 620 ms for its second burst.
  uint64_t paceRate = 0;  // not paced while the cap is off
  if (bulkLimit_ != UINT64_MAX && minRtt != 0) {
    const double windowRate = static_cast<double>(bulkLimit_) * 1e9 / static_cast<double>(minRtt);
    paceRate = std::max(cap_.rate(), static_cast<uint64_t>(windowRate));
  }
  pacer_.refill(now, paceRate, packetSize);
  pacerHeld_ = false;
  bulkOffered_ = false;
  // Only while the cap holds: on a lossy path recovery keeps the window
  // just above what is in flight, and a reserve there starved bulk.
  const uint64_t reserve = kSmallReservePackets * packetSize;
  bulkWindow_ = bulkLimit_ == UINT64_MAX ? UINT64_MAX : cwnd > reserve ? cwnd - reserve : 0;
  connectionBlocked_ = false;
}

std::shared_ptr<QuicStream> StreamScheduler::next() {
  while (!connectionBlocked_ && !turn_.empty()) {
    QuicStream* s = find(turn_.front());
    if (!s || !s->hasUnsent()) {
      dropFront();
      continue;
    }
    if (turn_.size() > 1) {
      // Small answers before bulk (send_order.h); the one chosen comes to
      // the front, where served() and blocked() find it.
      order_.bringForward(
          turn_,
          [this](int64_t id) {
            QuicStream* q = find(id);
            return q ? q->unsentBytes() : 0;
          },
          [this](int64_t id) {
            QuicStream* q = find(id);
            return q && q->hasUnsent();
          });
      s = find(turn_.front());
    }
    // Bulk waits while the bottleneck's queue would fill (inflight_cap.h).
    if (s->unsentBytes() > SendOrder::kSmallBytes) {
      if (inFlight_ >= bulkLimit_) {
        cap_.held();
        return nullptr;
      }
      // Not the cap's doing: the round trip tells the cap nothing of the link.
      if (inFlight_ >= bulkWindow_) return nullptr;
      // Paced only well below the cap (bulk_pacer.h).
      if (!pacer_.allows() && inFlight_ + pacer_.burst() < bulkLimit_) {
        pacerHeld_ = true;
        return nullptr;
      }
      bulkOffered_ = true;
    } else {
      bulkOffered_ = false;
    }
    return streams_.at(turn_.front());
  }
  return nullptr;
}

void StreamScheduler::packetSent(uint64_t bytes) {
  inFlight_ += bytes;
  if (bulkOffered_) pacer_.sent(bytes);
  bulkOffered_ = false;
}

// Round-robin between streams so one bulk transfer cannot starve others.
void StreamScheduler::served() {
  if (turn_.size() < 2) return;
  turn_.push_back(turn_.front());
  turn_.pop_front();
}

void StreamScheduler::blocked(bool connectionBlocked) {
  if (connectionBlocked) {
    connectionBlocked_ = true;  // resumes when the peer's MAX_DATA arrives
    return;
  }
  // Resumes from the peer's MAX_STREAM_DATA (unblock).
  flowBlocked_.insert(turn_.front());
  dropFront();
}

bool StreamScheduler::dataLeft() const {
  if (connectionBlocked_) return true;
  for (int64_t id : turn_) {
    QuicStream* s = find(id);
    if (s && s->hasUnsent()) return true;
  }
  return false;
}

bool StreamScheduler::awaitsAck() const {
  for (const auto& [id, s] : streams_) {
    if (s->awaitsAck()) return true;
  }
  return false;
}

void StreamScheduler::dropFront() {
  queued_.erase(turn_.front());
  turn_.pop_front();
}

}  // namespace velorift
