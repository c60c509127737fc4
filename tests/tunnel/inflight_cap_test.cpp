// When bulk data starts to wait for the bottleneck queue to drain.
#include "tunnel/inflight_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace velorift {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 50 * kMs;
constexpr uint64_t kRate = 12'500'000;  // 100 Mbit/s in bytes per second
constexpr uint64_t kBdp = kRate / 20;   // at 50 ms

uint64_t perRound(uint64_t rate) { return rate * kRtt / 1'000'000'000; }
uint64_t capped(uint64_t bdp) { return static_cast<uint64_t>(InflightCap::kGain * static_cast<double>(bdp)); }

// One ACK per round trip, from t = 1 s, each after a round trip's bytes
// acknowledged at the given rate (ngtcp2 reports the same rate), bulk held
// by the cap in each; a loss (a new recovery period) in each round trip
// (counted from 0) from `lossFrom` up to but not including `lossTo`.
InflightCap after(std::initializer_list<uint64_t> rates, size_t lossFrom = SIZE_MAX, size_t lossTo = SIZE_MAX) {
  InflightCap cap;
  uint64_t t = 1000 * kMs;
  uint64_t recovery = UINT64_MAX;
  size_t i = 0;
  for (uint64_t r : rates) {
    if (i >= lossFrom && i < lossTo) recovery = t - kMs;
    ++i;
    cap.delivered(perRound(r));
    cap.held();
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
      {"three flat round trips: the gain x BDP", after({kRate, kRate, kRate, kRate}),
       capped(kBdp)},
      {"growth under 25 % counts as flat", after({kRate, kRate * 6 / 5, kRate * 6 / 5, kRate * 6 / 5}),
       capped(kBdp * 6 / 5)},
      {"one loss (the queue overflowed once)", after(kFlat14, 10, 11), capped(kBdp)},
      {"a loss in each of the last three round trips", after(kFlat14, 11, 14), UINT64_MAX},
      {"random loss that stopped eight round trips ago", after(kFlat14, 0, 5), capped(kBdp)},
      {"a new transfer grows the rate: released again", after({kRate / 10, kRate / 10, kRate / 10, kRate / 10, kRate}),
       UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cap.limit(kRtt), c.expected) << c.name;
}

TEST(InflightCap, CountsOneSamplePerRoundTrip) {
  InflightCap cap = after({kRate});
  // Many ACKs within one round trip are one sample, not three flat ones.
  for (uint64_t t = 1; t < 10; ++t) cap.onAck(1000 * kMs + kRtt / 2 + t * kMs, kRate, kRtt, UINT64_MAX);
  EXPECT_EQ(cap.limit(kRtt), UINT64_MAX);
}

TEST(InflightCap, NeverHoldsAWindowBelowTheFloorAndNeedsAMinimumRtt) {
  const InflightCap slow = after({1000, 1000, 1000, 1000});
  EXPECT_EQ(slow.limit(kRtt), InflightCap::kFloor);
  const InflightCap full = after({kRate, kRate, kRate, kRate});
  EXPECT_EQ(full.limit(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(full.limit(2 * kRtt), capped(2 * kBdp));
}

// The link carries kRate; each round trip delivers what the cap let into
// flight over a round trip, up to the link's rate, as a bottleneck does.
struct Link {
  InflightCap cap;
  uint64_t t = 1000 * kMs;
  uint64_t ngtcp2Rate = kRate;
  void round(uint64_t deliveredRate, bool held = true) {
    cap.delivered(perRound(deliveredRate));
    if (held) cap.held();
    cap.onAck(t, ngtcp2Rate, kRtt, UINT64_MAX);
    t += kRtt;
  }
  // A round trip limited by the cap alone.
  void cappedRound() {
    const uint64_t lim = cap.limit(kRtt);
    round(lim == UINT64_MAX ? kRate : std::min(kRate, lim * 1'000'000'000 / kRtt));
  }
};

TEST(InflightCap, HoldsToWhatTheLinkDeliversNotToNgtcp2sMaximum) {
  // ngtcp2's max-filtered rate runs 20 % above the link: the cap ignores it.
  Link high;
  high.ngtcp2Rate = kRate * 6 / 5;
  for (int i = 0; i < 6; ++i) high.round(kRate);
  EXPECT_EQ(high.cap.limit(kRtt), capped(kBdp));

  // An estimate too low (a slow round when it engaged) grows by the gain
  // each round trip, since the cap then lets more through than it measured.
  Link low;
  for (int i = 0; i < 5; ++i) low.round(kRate / 2);
  ASSERT_EQ(low.cap.limit(kRtt), capped(kBdp / 2));
  for (int i = 0; i < 12; ++i) low.cappedRound();
  EXPECT_EQ(low.cap.limit(kRtt), capped(kBdp));

  // An estimate too high falls to what the link carries once the cap has
  // held bulk for kRateRounds round trips.
  Link over;
  for (int i = 0; i < 5; ++i) over.round(kRate * 3 / 2);
  for (int i = 0; i < 3; ++i) over.round(kRate);
  EXPECT_EQ(over.cap.limit(kRtt), capped(kBdp));
}

TEST(InflightCap, ARoundTripWithoutBulkWaitingOnlyRaisesTheRate) {
  Link link;
  for (int i = 0; i < 5; ++i) link.round(kRate);
  // The sender ran dry, or BBR's ProbeRTT shrank its window: not the link.
  for (int i = 0; i < 5; ++i) link.round(kRate / 10, false);
  EXPECT_EQ(link.cap.rate(), kRate);
  // A faster one counts even unheld.
  link.ngtcp2Rate = kRate * 2;
  link.round(kRate * 2, false);
  EXPECT_EQ(link.cap.rate(), kRate * 2);
}

TEST(InflightCap, ARetransmissionThatFillsAHoleDoesNotInflateTheRate) {
  // Stream bytes count once everything before them has arrived: the round
  // trip in which a lost packet's retransmission lands delivers five round
  // trips' worth at once. ngtcp2, sampling packet by packet, saw the link.
  Link link;
  for (int i = 0; i < 5; ++i) link.round(kRate);
  link.round(0);
  link.round(kRate * 5, false);
  EXPECT_EQ(link.cap.rate(), kRate);
  EXPECT_EQ(link.cap.limit(kRtt), capped(kBdp));
}

}  // namespace
}  // namespace velorift
