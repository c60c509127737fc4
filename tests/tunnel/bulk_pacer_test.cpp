// How fast bulk may go while the in-flight cap holds it.
#include "tunnel/bulk_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velorift {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kPacket = 1452;
constexpr uint64_t kRate = 12'500'000;  // 100 Mbit/s in bytes per second

// Packets bulk may send at once.
int packetsNow(BulkPacer& p) {
  int n = 0;
  while (p.allows() && n < 10'000) {
    p.sent(kPacket);
    ++n;
  }
  return n;
}

TEST(BulkPacer, SendsAMillisecondsWorthAtOnceThenKeepsToTheRate) {
  struct Case {
    const char* name;
    uint64_t rate;
    int burst;  // packets at once when pacing starts
  };
  const Case cases[] = {
      // 1.25 x 12.5 MB/s for 1 ms: 15.6 KB
      {"100 Mbit/s", kRate, 11},
      // a millisecond is less than kBurstPackets
      {"1 Mbit/s", kRate / 100, static_cast<int>(BulkPacer::kBurstPackets)},
  };
  for (const auto& c : cases) {
    BulkPacer p;
    p.refill(1000 * kMs, c.rate, kPacket);
    EXPECT_EQ(packetsNow(p), c.burst) << c.name;
    // It waits until a byte of credit has come back, and no longer.
    const uint64_t resume = p.resumeAt();
    ASSERT_GT(resume, 1000 * kMs) << c.name;
    p.refill(resume - 1, c.rate, kPacket);
    EXPECT_FALSE(p.allows()) << c.name;
    p.refill(resume, c.rate, kPacket);
    EXPECT_TRUE(p.allows()) << c.name;
  }
}

TEST(BulkPacer, OverTimeItSendsTheGainTimesTheRate) {
  BulkPacer p;
  uint64_t now = 1000 * kMs;
  p.refill(now, kRate, kPacket);
  packetsNow(p);
  // 100 ms at 100 us steps: 1.25 x 1.25 MB, within a packet.
  uint64_t sent = 0;
  for (int i = 0; i < 1000; ++i) {
    now += kMs / 10;
    p.refill(now, kRate, kPacket);
    sent += packetsNow(p) * kPacket;
  }
  EXPECT_NEAR(static_cast<double>(sent), BulkPacer::kGain * kRate / 10, kPacket);
}

TEST(BulkPacer, AnIdleSpellEarnsNoMoreThanABurst) {
  BulkPacer p;
  p.refill(1000 * kMs, kRate, kPacket);
  packetsNow(p);
  p.refill(2000 * kMs, kRate, kPacket);
  EXPECT_EQ(packetsNow(p), 11);
}

TEST(BulkPacer, UnpacedWhenTheCapIsOff) {
  BulkPacer p;
  p.refill(1000 * kMs, 0, kPacket);
  EXPECT_EQ(packetsNow(p), 10'000);
  EXPECT_EQ(p.resumeAt(), UINT64_MAX);
  // Paced again: it starts with a burst, not with what it sent unpaced.
  p.refill(1001 * kMs, kRate, kPacket);
  EXPECT_EQ(packetsNow(p), 11);
}

}  // namespace
}  // namespace velorift
