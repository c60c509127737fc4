// The per-address brake on failed key checks, with a clock the test moves.
#include <gtest/gtest.h>

#include "tunnel/refusal_brake.h"

namespace velorift {
namespace {

using namespace std::chrono_literals;

// Drives a RefusalBrake through its public calls on a clock that stands still until a test adds to
// it, so pause ends and summary times fall on exact milliseconds. Each attempt follows the order
// mayCheck, then refused or accepted, and the returned verdict tells whether the refusal gets its
// own log line and which notes go out. The tests cover growing pauses, starting over, log volume
// under a flood, the table's size limit and how addresses are grouped.
class RefusalBrakeTest : public ::testing::Test {
 protected:
  RefusalBrake::Clock::time_point now{std::chrono::hours(1)};
  static RefusalBrake::Settings settings() {
    RefusalBrake::Settings s;
    s.freeFailures = 5;
    s.firstPause = std::chrono::seconds(1);
    s.maxPause = std::chrono::seconds(60);
    s.forgetAfter = std::chrono::minutes(10);
    s.summaryEvery = std::chrono::seconds(10);
    return s;
  }
  // The lambda reads the fixture's clock on each call, so adding to now takes effect at once. Keep
  // now declared above brake: members are initialised in declaration order.
  RefusalBrake brake{settings(), [this] { return now; }};

  // One guess as the stream handler makes it: checked unless paused.
  RefusalBrake::Verdict guess(const std::string& from) {
    // A paused address still reaches refused, with checked false, so the attempt is counted
    // although no key was compared.
    bool checked = brake.mayCheck(from);
    return brake.refused(from, checked);
  }
};

TEST_F(RefusalBrakeTest, PausesAfterFiveFailuresAndDoublesThePause) {
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(brake.mayCheck("192.0.2.1"));
    auto v = brake.refused("192.0.2.1", true);
    EXPECT_TRUE(v.logLine) << i;
    EXPECT_TRUE(v.notes.empty()) << i;
  }
  auto fifth = brake.refused("192.0.2.1", true);
  EXPECT_TRUE(fifth.logLine);
  ASSERT_EQ(fifth.notes.size(), 1u);
  EXPECT_NE(fifth.notes[0].find("192.0.2.1 连续 5 次密钥不匹配，暂停校验 1 秒"), std::string::npos) << fifth.notes[0];

  // Pauses of 1, 2, 4, ... s, never above 60 s; checks only between them.
  std::chrono::milliseconds expected = 1000ms;
  // Waits run 1, 2, 4, 8, 16, 32 s, then 60 s from round 6 on, as 64 is capped. Probing 1 ms
  // before the end and at the end pins the boundary, and shows that an unchecked refusal doesn't
  // prolong the pause.
  for (int round = 0; round < 10; ++round) {
    now += expected - 1ms;
    EXPECT_FALSE(brake.mayCheck("192.0.2.1")) << round;
    EXPECT_FALSE(brake.refused("192.0.2.1", false).logLine);
    now += 1ms;
    ASSERT_TRUE(brake.mayCheck("192.0.2.1")) << round;
    EXPECT_FALSE(brake.refused("192.0.2.1", true).logLine);
    expected = std::min<std::chrono::milliseconds>(expected * 2, 60000ms);
  }
  EXPECT_EQ(expected, 60000ms);
  // Other addresses are not braked.
  EXPECT_TRUE(brake.mayCheck("192.0.2.2"));
  EXPECT_TRUE(brake.refused("192.0.2.2", true).logLine);
}

TEST_F(RefusalBrakeTest, CorrectKeyOrLongQuietStartsOver) {
  for (int i = 0; i < 5; ++i) brake.refused("198.51.100.9", true);
  EXPECT_FALSE(brake.mayCheck("198.51.100.9"));
  now += 1s;
  brake.accepted("198.51.100.9");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(brake.refused("198.51.100.9", true).logLine);
  EXPECT_TRUE(brake.mayCheck("198.51.100.9"));

  // Four failures are already on record, so without forgetting, the next one would be the fifth
  // and start a pause.
  now += 11min;  // quiet: failures forgotten
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(brake.refused("198.51.100.9", true).logLine);
  EXPECT_TRUE(brake.mayCheck("198.51.100.9"));
}

TEST_F(RefusalBrakeTest, FloodLeavesOneSummaryPerIntervalWithEveryRefusalCounted) {
  // Three addresses guessing every 10 ms for 35 s.
  std::size_t lines = 0, summaries = 0;
  std::uint64_t summarized = 0, attempts = 0, logged = 0;
  for (int tick = 0; tick < 3500; ++tick) {
    for (const char* from : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
      auto v = guess(from);
      ++attempts;
      if (v.logLine) ++logged;
      for (const auto& note : v.notes) {
        ++lines;
        auto at = note.find("秒内拒绝 ");
        if (at == std::string::npos) continue;
        ++summaries;
        // stoull stops at the first non-digit, so it takes just the count that follows the phrase.
        summarized += std::stoull(note.substr(at + std::string("秒内拒绝 ").size()));
        EXPECT_NE(note.find("来自 3 个地址"), std::string::npos) << note;
      }
    }
    now += 10ms;
  }
  EXPECT_EQ(logged, 15u);        // five lines per address before the brake
  EXPECT_EQ(summaries, 3u);      // at 10, 20 and 30 s
  EXPECT_EQ(lines, 3u + 3u);     // plus one "paused" note per address
  // The operands are unsigned: counting a refusal twice could wrap the difference to a huge value,
  // which fails too.
  EXPECT_LE(attempts - logged - summarized, 3u * 5 * 100);  // the last 5 s, not summarized yet
}

TEST_F(RefusalBrakeTest, TableOfAddressesIsBounded) {
  RefusalBrake::Settings s = settings();
  s.maxAddresses = 100;
  RefusalBrake small(s, [this] { return now; });
  // The loop spans one second, far below forgetAfter, so expiry alone can't keep the table at 100.
  for (int i = 0; i < 1000; ++i) {
    small.refused("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), true);
    now += 1ms;
  }
  EXPECT_LE(small.trackedAddresses(), 100u);
}

// IPv6 clients are grouped by their first four groups, since one host can often change the rest;
// IPv4-mapped addresses count as plain IPv4.
TEST(RefusalBrakeAddress, HostWithoutPortAndIPv6ByPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:443", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:9", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:443", "192.0.2.7"},
      {"[::1]:5", "::/64"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RefusalBrake::addressOfText(in), out) << in;
}

}  // namespace
}  // namespace velorift
