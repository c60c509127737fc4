// When bulk data starts to wait for the bottleneck queue to drain.
#include "tunnel/inflight_cap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velorift {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 50 * kMs;
constexpr uint64_t kRate = 12'500'000;  // 100 Mbit/s in bytes per second
constexpr uint64_t kBdp = kRate / 20;   // at 50 ms

// One ACK per round trip at the given rates, from t = 1 s; a loss (a new
// recovery period) in each round trip (counted from 0) from `lossFrom` up
// to but not including `lossTo`.
InflightCap after(std::initializer_list<uint64_t> rates, size_t lossFrom = SIZE_MAX, size_t lossTo = SIZE_MAX) {
  InflightCap cap;
  uint64_t t = 1000 * kMs;
  uint64_t recovery = UINT64_MAX;
  size_t i = 0;
  for (uint64_t r : rates) {
    if (i >= lossFrom && i < lossTo) recovery = t - kMs;
    ++i;
    cap.onAck(t, r, kRtt, recovery);
    t += kRtt;
  }
  return cap;
}

constexpr std::initializer_list<uint64_t> kFlat14 = {kRate, kRate, kRate, kRate, kRate, kRate, kRate,
                                                     kRate, kRate, kRate, kRate, kRate, kRate, kRate};

TEST(InflightCap, HoldsBulkOnlyOnceTheRateHasStoppedGrowing) {
  struct Case {
    const char* name;
    InflightCap cap;
    uint64_t expected;
  };
  const Case cases[] = {
      {"nothing measured", InflightCap(), UINT64_MAX},
      {"start-up, doubling every round trip", after({kRate / 8, kRate / 4, kRate / 2, kRate}), UINT64_MAX},
      {"two flat round trips are not yet enough", after({kRate, kRate, kRate}), UINT64_MAX},
      {"three flat round trips: 1.25 BDP", after({kRate, kRate, kRate, kRate}),
       static_cast<uint64_t>(InflightCap::kGain * kBdp)},
      {"growth under 25 % counts as flat", after({kRate, kRate * 6 / 5, kRate * 6 / 5, kRate * 6 / 5}),
       static_cast<uint64_t>(InflightCap::kGain * kBdp)},
      {"one loss (the queue overflowed once)", after(kFlat14, 10, 11), static_cast<uint64_t>(InflightCap::kGain * kBdp)},
      {"a loss in each of the last three round trips", after(kFlat14, 11, 14), UINT64_MAX},
      {"random loss that stopped eight round trips ago", after(kFlat14, 0, 5), static_cast<uint64_t>(InflightCap::kGain * kBdp)},
      {"a new transfer grows the rate: released again", after({kRate / 10, kRate / 10, kRate / 10, kRate / 10, kRate}),
       UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cap.limit(kRate, kRtt), c.expected) << c.name;
}

TEST(InflightCap, CountsOneSamplePerRoundTrip) {
  InflightCap cap = after({kRate});
  // Many ACKs within one round trip are one sample, not three flat ones.
  for (uint64_t t = 1; t < 10; ++t) cap.onAck(1000 * kMs + kRtt / 2 + t * kMs, kRate, kRtt, UINT64_MAX);
  EXPECT_EQ(cap.limit(kRate, kRtt), UINT64_MAX);
}

TEST(InflightCap, NeverHoldsAWindowBelowTheFloorAndNeedsBothFigures) {
  const InflightCap slow = after({1000, 1000, 1000, 1000});
  EXPECT_EQ(slow.limit(1000, kRtt), InflightCap::kFloor);
  const InflightCap full = after({kRate, kRate, kRate, kRate});
  EXPECT_EQ(full.limit(0, kRtt), UINT64_MAX);
  EXPECT_EQ(full.limit(kRate, UINT64_MAX), UINT64_MAX);
  // The limit follows the rate ngtcp2 reports now.
  EXPECT_EQ(full.limit(2 * kRate, kRtt), static_cast<uint64_t>(InflightCap::kGain * 2 * kBdp));
}

}  // namespace
}  // namespace velorift
