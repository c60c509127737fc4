// Which writes are sent again, how many times, when the copies are due, and
// what the window and the budget allow.
#include "tunnel/redundant_send.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velorift {
namespace {

constexpr ngtcp2_duration kMs = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kNow = 1000 * NGTCP2_SECONDS;

platform::SockAddr addr(uint8_t tag) {
  platform::SockAddr a;
  a.storage[0] = tag;
  a.len = 16;
  return a;
}

RedundancyLimits limits() {
  RedundancyLimits l;
  l.delay = 5 * kMs;
  return l;
}

// An interactive write after the handshake that emptied every stream, with
// room in the window.
WriteSummary interactive(ngtcp2_tstamp now = kNow) {
  WriteSummary w;
  w.now = now;
  w.handshakeDone = true;
  w.streamPackets = 1;
  w.applicationLimited = true;
  w.cwndLeft = 100000;
  return w;
}

// Writes `sizes` (one packet each, bytes = the packet's index) and ends the
// write with `w`; returns the due time endWrite gave.
ngtcp2_tstamp write(RedundantSend& r, const std::vector<size_t>& sizes, const WriteSummary& w) {
  r.beginWrite();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> pkt(sizes[i], static_cast<uint8_t>(i + 1));
    r.packetWritten(pkt.data(), pkt.size(), addr(1), addr(2), 2);
  }
  return r.endWrite(w);
}

TEST(RedundantSend, RepeatsOnlySmallApplicationLimitedWritesOfStreamData) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    void (*change)(WriteSummary&);
    bool repeated;
  };
  const auto same = [](WriteSummary&) {};
  const Case cases[] = {
      {"a keystroke", {90}, same, true},
      {"a 4 KiB answer in four packets", {1252, 1252, 1252, 500}, same, true},
      {"five packets", {200, 200, 200, 200, 200}, same, false},
      {"over the byte limit", {1452, 1452, 1452, 1000}, same, false},
      {"a bulk write", std::vector<size_t>(40, 1452), same, false},
      {"the window stopped it (bulk still waiting)", {90}, [](WriteSummary& w) { w.applicationLimited = false; }, false},
      {"no room in the window for the copy", {90}, [](WriteSummary& w) { w.cwndLeft = 89; }, false},
      {"just room in the window for the copy", {90}, [](WriteSummary& w) { w.cwndLeft = 90; }, true},
      {"ACK-only", {45}, [](WriteSummary& w) { w.streamPackets = 0; }, false},
      {"in the handshake", {1200}, [](WriteSummary& w) { w.handshakeDone = false; }, false},
      {"nothing written", {}, same, false},
  };
  for (const auto& c : cases) {
    RedundantSend r(limits());
    WriteSummary w = interactive();
    c.change(w);
    const ngtcp2_tstamp due = write(r, c.sizes, w);
    EXPECT_EQ(c.repeated, due != 0) << c.name;
    EXPECT_EQ(c.repeated ? 1u : 0u, r.writesRepeated()) << c.name;
    ngtcp2_tstamp next = 0;
    const auto copies = r.takeDue(kNow + 5 * kMs, next);
    ASSERT_EQ(c.repeated ? c.sizes.size() : 0u, copies.size()) << c.name;
    for (size_t i = 0; i < copies.size(); ++i) {
      // The very bytes, path and marking of each packet, in order.
      EXPECT_EQ(std::vector<uint8_t>(c.sizes[i], static_cast<uint8_t>(i + 1)), copies[i].data) << c.name;
      EXPECT_TRUE(copies[i].local == addr(1)) << c.name;
      EXPECT_TRUE(copies[i].remote == addr(2)) << c.name;
      EXPECT_EQ(2, copies[i].ecn) << c.name;
    }
  }
}

TEST(RedundantSend, OffWhenTheDelayIsZero) {
  RedundancyLimits l = limits();
  l.delay = 0;
  RedundantSend r(l);
  EXPECT_FALSE(r.enabled());
  EXPECT_EQ(0u, write(r, {90}, interactive()));
  EXPECT_EQ(0u, r.copiesQueued());
}

TEST(RedundantSend, CopiesAreDueOneDelayLaterInOrder) {
  RedundantSend r(limits());
  EXPECT_EQ(kNow + 5 * kMs, write(r, {90}, interactive(kNow)));
  // A second write 2 ms later: the first copy is still the earliest.
  EXPECT_EQ(kNow + 5 * kMs, write(r, {100, 110}, interactive(kNow + 2 * kMs)));

  ngtcp2_tstamp next = 0;
  EXPECT_TRUE(r.takeDue(kNow + 4 * kMs, next).empty());
  EXPECT_EQ(kNow + 5 * kMs, next);
  auto first = r.takeDue(kNow + 5 * kMs, next);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(90u, first[0].data.size());
  EXPECT_EQ(kNow + 7 * kMs, next);
  auto second = r.takeDue(kNow + 9 * kMs, next);
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ(100u, second[0].data.size());
  EXPECT_EQ(110u, second[1].data.size());
  EXPECT_EQ(0u, next);
}

// Fixed at three transmissions: two copies spread over the delay, and the
// queue in due order across writes that overlap.
TEST(RedundantSend, CopiesOfOverlappingWritesComeInDueOrder) {
  RedundancyLimits l = limits();
  l.delay = 6 * kMs;
  l.transmissions = 3;
  RedundantSend r(l);
  EXPECT_EQ(kNow + 3 * kMs, write(r, {90}, interactive(kNow)));
  EXPECT_EQ(kNow + 3 * kMs, write(r, {100}, interactive(kNow + 2 * kMs)));
  EXPECT_EQ(4u, r.copiesQueued());
  std::vector<std::pair<ngtcp2_tstamp, size_t>> order;
  ngtcp2_tstamp next = kNow;
  while (next != 0) {
    for (auto& c : r.takeDue(next, next)) order.emplace_back(c.due - kNow, c.data.size());
  }
  const std::vector<std::pair<ngtcp2_tstamp, size_t>> want = {
      {3 * kMs, 90}, {5 * kMs, 100}, {6 * kMs, 90}, {8 * kMs, 100}};
  EXPECT_EQ(want, order);
}

// Four transmissions asked for: a write gets the copies the window has room
// for and the budget pays, not none.
TEST(RedundantSend, AWriteGetsTheCopiesItCanHave) {
  struct Case {
    const char* name;
    uint64_t cwndLeft;
    uint64_t burst;
    uint64_t copies;
    uint64_t overBudget;
  };
  const Case cases[] = {
      {"room and budget for all three", 100000, 16000, 3, 0},
      {"the window holds two", 200, 16000, 2, 0},
      {"the budget pays for one", 100000, 150, 1, 0},
      {"the budget pays for none", 100000, 50, 0, 1},
  };
  for (const auto& c : cases) {
    RedundancyLimits l = limits();
    l.transmissions = 4;
    l.budgetBurstBytes = c.burst;
    RedundantSend r(l);
    WriteSummary w = interactive();
    w.cwndLeft = c.cwndLeft;
    write(r, {100}, w);
    EXPECT_EQ(c.copies, r.copiesQueued()) << c.name;
    EXPECT_EQ(c.overBudget, r.writesOverBudget()) << c.name;
  }
}

// A large write between two small ones is not repeated, and leaves nothing
// of itself behind for the next write.
TEST(RedundantSend, EachWriteIsJudgedOnItsOwn) {
  RedundantSend r(limits());
  write(r, std::vector<size_t>(10, 1452), interactive());
  EXPECT_EQ(0u, r.writesRepeated());
  write(r, {90}, interactive());
  ngtcp2_tstamp next = 0;
  auto copies = r.takeDue(kNow + 5 * kMs, next);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(90u, copies[0].data.size());
}

// The copies never cost more than the bucket: its burst at once, then its
// rate, whatever the application writes.
TEST(RedundantSend, BudgetBoundsTheCopiedBytes) {
  RedundancyLimits l = limits();
  l.transmissions = 2;  // writes refused by the budget would read as a clean path
  l.budgetBytesPerSecond = 10000;
  l.budgetBurstBytes = 1000;
  RedundantSend r(l);
  // 100 writes of 100 B at once: the burst covers ten.
  for (int i = 0; i < 100; ++i) write(r, {100}, interactive(kNow));
  EXPECT_EQ(10u, r.writesRepeated());
  EXPECT_EQ(1000u, r.bytesQueued());
  EXPECT_EQ(90u, r.writesOverBudget());

  // A write of 100 B every millisecond for 10 s (1000 bytes a second
  // over the budget, 100 times as much in all): copies stay within the
  // burst plus the rate.
  for (int i = 1; i <= 10000; ++i) write(r, {100}, interactive(kNow + static_cast<ngtcp2_tstamp>(i) * kMs));
  EXPECT_LE(r.bytesQueued(), 1000u + 10 * 10000u);
  EXPECT_GE(r.bytesQueued(), 10 * 10000u - 1000u) << "the rate is what the bucket allows, not less";
}

TEST(RedundantSend, ByteBudgetRefillsAtItsRateUpToItsBurst) {
  ByteBudget b(1000, 500);  // 1000 B/s, 500 B at most
  EXPECT_TRUE(b.take(500, kNow));
  EXPECT_FALSE(b.take(1, kNow));
  EXPECT_FALSE(b.take(200, kNow + 100 * kMs));  // 100 B earned
  EXPECT_TRUE(b.take(100, kNow + 100 * kMs));
  EXPECT_TRUE(b.take(500, kNow + 10 * NGTCP2_SECONDS));  // long idle: the burst, no more
  EXPECT_FALSE(b.take(1, kNow + 10 * NGTCP2_SECONDS));
  // Many calls a fraction of a byte apart still add up.
  ngtcp2_tstamp t = kNow + 10 * NGTCP2_SECONDS;
  for (int i = 0; i < 1000; ++i) {
    t += 100 * NGTCP2_MICROSECONDS;  // 0.1 B each
    b.take(0, t);
  }
  EXPECT_TRUE(b.take(100, t));  // 0.1 s: 100 B
  EXPECT_FALSE(b.take(1, t));
}

}  // namespace
}  // namespace velorift
