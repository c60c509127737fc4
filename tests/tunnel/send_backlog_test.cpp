// How much a stream may hold not yet sent, as the path's figures move.
#include "tunnel/send_backlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velorift {
namespace {

// Feeds delivery rates in bytes per second and minimum round trips in nanoseconds to SendBacklog,
// then checks the two marks it derives. The high mark is half of rate times round trip, held
// between kFloor and kCeiling, and the low mark is half the high one.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kMbit = 125'000;  // bytes per second in one Mbit/s

TEST(SendBacklog, FollowsHalfTheRoundTripsDeliveryBetweenFloorAndCeiling) {
  struct Sample {
    uint64_t rate, minRtt;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    uint64_t high;
  };
  // At 40 Mbit/s, 5,000,000 B/s over 0.05 s is 250,000 B, halved to 125,000. The 10 Gbit/s case
  // multiplies to 1.25e19 byte-nanoseconds, beyond a signed 64-bit integer.
  const Case cases[] = {
      {"no sample yet: the ceiling", {}, SendBacklog::kCeiling},
      {"rate unknown: unchanged", {{0, 50 * kMs}}, SendBacklog::kCeiling},
      {"RTT unknown: unchanged", {{10 * kMbit, UINT64_MAX}}, SendBacklog::kCeiling},
      {"10 Mbit/s, 50 ms: half of 62,500 B is below the floor", {{10 * kMbit, 50 * kMs}}, SendBacklog::kFloor},
      {"40 Mbit/s, 50 ms: half of 250 kB", {{40 * kMbit, 50 * kMs}}, 125'000},
      {"100 Mbit/s, 50 ms: the ceiling", {{100 * kMbit, 50 * kMs}}, SendBacklog::kCeiling},
      {"loopback: the floor", {{1500 * kMbit, kMs / 20}}, SendBacklog::kFloor},
      {"10 Gbit/s over 10 s does not overflow", {{10'000 * kMbit, 10'000 * kMs}}, SendBacklog::kCeiling},
      {"the path slows down: the bound follows", {{100 * kMbit, 50 * kMs}, {40 * kMbit, 50 * kMs}}, 125'000},
      {"a sample without a rate keeps the last bound", {{40 * kMbit, 50 * kMs}, {0, 50 * kMs}}, 125'000},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps bounds from carrying over; only the bound after the last
    // sample is checked.
    SendBacklog b;
    for (const auto& s : c.samples) b.onAck(s.rate, s.minRtt);
    EXPECT_EQ(c.high, b.high()) << c.name;
    EXPECT_EQ(c.high / 2, b.low()) << c.name;
  }
}

}  // namespace
}  // namespace velorift
