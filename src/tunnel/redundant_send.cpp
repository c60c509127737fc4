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
  staged_.push_back(Copy{std::vector<uint8_t>(data, data + len), local, remote, ecn, 0});
  stagedBytes_ += len;
}

ngtcp2_tstamp RedundantSend::endWrite(const WriteSummary& w) {
  const bool repeat = enabled() && !tooLarge_ && !staged_.empty() && w.handshakeDone && w.carriedStreamData &&
                      w.applicationLimited && w.cwndLeft >= stagedBytes_;
  if (repeat && budget_.take(stagedBytes_, w.now)) {
    ++writesRepeated_;
    copiesQueued_ += staged_.size();
    bytesQueued_ += stagedBytes_;
    for (auto& c : staged_) {
      c.due = w.now + limits_.delay;
      waiting_.push_back(std::move(c));
    }
  } else if (repeat) {
    ++overBudget_;
  }
  beginWrite();
  return waiting_.empty() ? 0 : waiting_.front().due;
}

std::vector<RedundantSend::Copy> RedundantSend::takeDue(ngtcp2_tstamp now, ngtcp2_tstamp& nextDue) {
  std::vector<Copy> out;
  // Due times only grow along the queue (one delay, a clock that does not
  // go back).
  while (!waiting_.empty() && waiting_.front().due <= now) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  nextDue = waiting_.empty() ? 0 : waiting_.front().due;
  return out;
}

}  // namespace velorift
