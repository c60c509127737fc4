#include "tunnel/stream_scheduler.h"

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

void StreamScheduler::beginPass(uint64_t inFlight, uint64_t deliveryRate, uint64_t minRtt) {
  inFlight_ = inFlight;
  bulkLimit_ = cap_.limit(deliveryRate, minRtt);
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
    if (s->unsentBytes() > SendOrder::kSmallBytes && inFlight_ >= bulkLimit_) return nullptr;
    return streams_.at(turn_.front());
  }
  return nullptr;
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
