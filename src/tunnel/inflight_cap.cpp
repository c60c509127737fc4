#include "tunnel/inflight_cap.h"

#include <algorithm>

namespace velorift {

void InflightCap::onAck(uint64_t now, uint64_t deliveryRate, uint64_t minRtt, uint64_t recoveryStart) {
  now_ = now;
  if (deliveryRate == 0 || minRtt == UINT64_MAX) return;
  if (recoveryStart != UINT64_MAX && recoveryStart != 0 && recoveryStart != lastRecovery_) {
    lastRecovery_ = recoveryStart;
    recoveries_[nextRecovery_] = now;
    nextRecovery_ = (nextRecovery_ + 1) % kLossyRecoveries;
    // The oldest of the last kLossyRecoveries (this one included).
    const uint64_t oldest = recoveries_[nextRecovery_];
    if (oldest != 0 && now - oldest < kLossQuiet * minRtt) quietFrom_ = now + kLossQuiet * minRtt;
  }
  if (roundStart_ != 0 && now - roundStart_ < minRtt) return;
  if (roundStart_ != 0) {
    // Bounded by ngtcp2's rate, which samples packet by packet: stream
    // bytes count only once everything before them has arrived, so the
    // round trip in which a lost packet's retransmission lands counts what
    // arrived behind it as well (500 Mbit/s on a 100 Mbit/s link, measured),
    // and so high a cap never holds bulk again to correct itself.
    const uint64_t sample = std::min(
        deliveryRate, static_cast<uint64_t>(static_cast<double>(delivered_ - roundDelivered_) * 1e9 /
                                            static_cast<double>(now - roundStart_)));
    if (held_ || sample > rate()) {
      rates_[nextRate_] = sample;
      nextRate_ = (nextRate_ + 1) % kRateRounds;
    }
  }
  roundStart_ = now;
  roundDelivered_ = delivered_;
  held_ = false;
  // BBR's full-pipe test, once a round trip: a rate 25 % above the last
  // mark means the pipe was not full yet.
  if (deliveryRate * 4 >= fullRate_ * 5) {
    fullRate_ = deliveryRate;
    flat_ = 0;
  } else if (flat_ < kFlatToEngage) {
    ++flat_;
  }
}

uint64_t InflightCap::rate() const { return *std::max_element(rates_.begin(), rates_.end()); }

uint64_t InflightCap::limit(uint64_t minRtt) const {
  const uint64_t r = rate();
  if (flat_ < kFlatToEngage || r == 0 || minRtt == UINT64_MAX || now_ < quietFrom_) return UINT64_MAX;
  const double bdp = static_cast<double>(r) * static_cast<double>(minRtt) / 1e9;
  return std::max(kFloor, static_cast<uint64_t>(kGain * bdp));
}

}  // namespace velorift
