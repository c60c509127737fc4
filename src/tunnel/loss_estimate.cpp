/*
 * Keeps fading counts of packets sent, grouped by transmission count, and of packets lost, and
 * turns them into a held loss rate. sent(), moved() and lost() first fade the sums to `now`, then
 * add their packets, then let update() decide whether a freshly solved rate replaces the held one.
 * rate() and transmissionsFor() read that result without changing it.
 */
#include "tunnel/loss_estimate.h"

#include <algorithm>
#include <cmath>

namespace velorift {

namespace {
double halvings(ngtcp2_tstamp from, ngtcp2_tstamp to, ngtcp2_duration halfLife) {
  // The times are unsigned: without the check, a `to` before `from` would wrap to a huge age.
  return to > from ? static_cast<double>(to - from) / static_cast<double>(halfLife) : 0.0;
}
}  // namespace

void LossEstimate::fade(ngtcp2_tstamp now) {
  if (heldAt_ == 0) heldAt_ = now;
  if (sumsAt_ != 0 && now > sumsAt_) {
    const double f = std::exp2(-halvings(sumsAt_, now, kMemory));
    for (auto& s : sent_) s *= f;
    lost_ *= f;
  }
  // Never moves back, so an older `now` cannot make the same span fade twice.
  if (sumsAt_ == 0 || now > sumsAt_) sumsAt_ = now;
}

void LossEstimate::sent(int transmissions, uint64_t packets, ngtcp2_tstamp now) {
  fade(now);
  sent_[static_cast<size_t>(std::clamp(transmissions, 1, kMaxTransmissions))] += static_cast<double>(packets);
  update(now);
}

void LossEstimate::moved(int from, int to, uint64_t packets, ngtcp2_tstamp now) {
  fade(now);
  auto& f = sent_[static_cast<size_t>(std::clamp(from, 1, kMaxTransmissions))];
  // The bucket may have faded below `packets`; taking no more than it holds keeps it from going
  // negative.
  const double n = std::min(f, static_cast<double>(packets));
  f -= n;
  sent_[static_cast<size_t>(std::clamp(to, 1, kMaxTransmissions))] += n;
  update(now);
}

void LossEstimate::lost(uint64_t packets, ngtcp2_tstamp now) {
  if (packets == 0) return;
  fade(now);
  lost_ += static_cast<double>(packets);
  update(now);
}

void LossEstimate::update(ngtcp2_tstamp now) {
  const double held = rate(now);
  if (lost_ <= 0 && expected(held) < kEvidence) return;  // nothing to say yet
  const double p = solve();
  // With no losses p is 0, so enough evidence drops the held rate straight to 0.
  if (p > held || expected(held) >= kEvidence) {
    held_ = p;
    heldAt_ = now;
  }
}

double LossEstimate::rate(ngtcp2_tstamp now) const {
  if (heldAt_ == 0) return held_;
  return held_ * std::exp2(-halvings(heldAt_, now, kHold));
}

int LossEstimate::transmissionsFor(ngtcp2_tstamp now) const {
  const double p = rate(now);
  int k = 1;
  // At p = 0.02 the residual goes 0.02, 0.0004, 0.000008: three transmissions.
  for (double residual = p; residual > kResidual && k < kMaxTransmissions; residual *= p) ++k;
  return k;
}

double LossEstimate::expected(double p) const {
  double e = 0, pk = 1;
  for (int k = 1; k <= kMaxTransmissions; ++k) {
    pk *= p;
    // The prior never fades: one loss among one packet sent once solves 11p = 1, about 0.09.
    e += (sent_[static_cast<size_t>(k)] + (k == 1 ? kPriorPackets : 0)) * pk;
  }
  return e;
}

// The p in [0, 1] that explains the losses; expected() only grows with p,
// so bisection finds it.
double LossEstimate::solve() const {
  if (lost_ <= 0) return 0;
  if (expected(1.0) <= lost_) return 1.0;
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (expected(mid) < lost_ ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

}  // namespace velorift
