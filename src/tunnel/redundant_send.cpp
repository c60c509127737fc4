#include "tunnel/redundant_send.h"

#include <algorithm>

namespace velorift {

bool ByteBudget::take(uint64_t n, ngtcp2_tstamp now) {
  if (now > last_ && rate_ > 0) {
    // Whole bytes only; the remainder of a short interval waits for the next
    // call (last_ moves by the time the added bytes took). Past the time the
    // bucket takes to fill, it is full (and the product cannot overflow).
    const ngtcp2_duration fill = (burst_ - tokens_) * NGTCP2_SECONDS / rate_;
    if (last_ == 0 || now - last_ >= fill) {
      tokens_ = burst_;
      last_ = now;
    } else if (const uint64_t earned = (now - last_) * rate_ / NGTCP2_SECONDS; earned > 0) {
      tokens_ = std::min(burst_, tokens_ + earned);
      last_ += earned * NGTCP2_SECONDS / rate_;
    }
  }
  if (n > tokens_) return false;
  tokens_ -= n;
  return true;
}

RedundantSend::RedundantSend(const RedundancyLimits& limits)
    : limits_(limits), budget_(limits.budgetBytesPerSecond, limits.budgetBurstBytes) {}

void RedundantSend::beginWrite() {
  staged_.clear();
  stagedBytes_ = 0;
  tooLarge_ = false;
}

void RedundantSend::packetWritten(const uint8_t* data, size_t len, const platform::SockAddr& local,
                                  const platform::SockAddr& remote, uint8_t ecn) {
  if (!enabled() || tooLarge_) return;
  if (staged_.size() + 1 > limits_.maxPackets || stagedBytes_ + len > limits_.maxBytes) {
    // A bulk write: stop copying its packets.
    tooLarge_ = true;
    staged_.clear();
    return;
  }
  staged_.push_back(Copy{{std::vector<uint8_t>(data, data + len), local, remote, ecn}, 0});
  stagedBytes_ += len;
}

int RedundantSend::transmissionsNow(ngtcp2_tstamp now) const {
  if (limits_.transmissions > 0) return std::min(limits_.transmissions, LossEstimate::kMaxTransmissions);
  return loss_.transmissionsFor(now);
}

ngtcp2_tstamp RedundantSend::endWrite(const WriteSummary& w) {
  const bool repeat = enabled() && !tooLarge_ && !staged_.empty() && w.handshakeDone && w.streamPackets > 0 &&
                      w.applicationLimited;
  size_t copies = 0;
  if (repeat) {
    // As many copies as asked for, the window has room for and the budget
    // pays.
    size_t wanted = static_cast<size_t>(transmissionsNow(w.now)) - 1;
    while (wanted > 0 && w.cwndLeft < stagedBytes_ * wanted) --wanted;
    for (copies = wanted; copies > 0 && !budget_.take(stagedBytes_ * copies, w.now);) --copies;
    if (wanted > 0 && copies == 0) ++overBudget_;
  }
  if (copies > 0) {
    ++writesRepeated_;
    copiesQueued_ += staged_.size() * copies;
    bytesQueued_ += stagedBytes_ * copies;
    for (size_t i = 1; i <= copies; ++i) {
      // Spread over one delay: the last copy still comes a whole delay
      // later (past a short burst), the first sooner the more there are.
      const ngtcp2_tstamp due = w.now + limits_.delay * i / copies;
      // Behind every copy due no later, so the queue stays in due order.
      auto at = std::upper_bound(waiting_.begin(), waiting_.end(), due,
                                 [](ngtcp2_tstamp d, const Copy& c) { return d < c.due; });
      std::vector<Copy> round;
      for (auto& c : staged_) {
        round.push_back(i == copies ? std::move(c) : c);  // the last round takes the staged bytes
        round.back().due = due;
      }
      waiting_.insert(at, std::make_move_iterator(round.begin()), std::make_move_iterator(round.end()));
    }
  }
  if (enabled() && w.streamPackets > 0) loss_.sent(static_cast<int>(copies) + 1, w.streamPackets, w.now);
  beginWrite();
  return waiting_.empty() ? 0 : waiting_.front().due;
}

std::vector<RedundantSend::Copy> RedundantSend::takeDue(ngtcp2_tstamp now, ngtcp2_tstamp& nextDue) {
  std::vector<Copy> out;
  // The queue is kept in due order.
  while (!waiting_.empty() && waiting_.front().due <= now) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  nextDue = waiting_.empty() ? 0 : waiting_.front().due;
  return out;
}

}  // namespace velorift
