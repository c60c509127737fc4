#include "tunnel/bulk_pacer.h"

#include <algorithm>
#include <cmath>

namespace velorift {

void BulkPacer::refill(uint64_t now, uint64_t rate, uint64_t packetSize) {
  if (rate == 0) {
    perNs_ = 0;
    return;
  }
  const double perNs = kGain * static_cast<double>(rate) / 1e9;
  const double burst = std::max(static_cast<double>(kBurstPackets * packetSize), perNs * 1e6);
  if (perNs_ == 0) {
    credit_ = burst;  // newly paced: a burst's worth at once
  } else if (now > last_) {
    credit_ = std::min(burst, credit_ + static_cast<double>(now - last_) * perNs);
  }
  perNs_ = perNs;
  burst_ = burst;
  last_ = now;
}

uint64_t BulkPacer::resumeAt() const {
  if (perNs_ == 0) return UINT64_MAX;
  if (credit_ > 0) return last_;
  // The first nanosecond with credit above zero lets the next packet go.
  return last_ + static_cast<uint64_t>(std::floor(-credit_ / perNs_)) + 1;
}

}  // namespace velorift
