#include "tunnel/send_backlog.h"

#include <algorithm>

namespace velorift {

void SendBacklog::onAck(uint64_t deliveryRate, uint64_t minRtt) {
  if (deliveryRate == 0 || minRtt == UINT64_MAX) return;  // keep what we had
  // rate (B/s) x minRtt (ns) / 1e9 / 2, in floating point: the product
  // overflows 64 bits on a fast path with a long round trip.
  const double half = static_cast<double>(deliveryRate) * static_cast<double>(minRtt) / 2e9;
  high_ = half >= static_cast<double>(kCeiling) ? kCeiling : std::max(kFloor, static_cast<uint64_t>(half));
}

}  // namespace velorift
