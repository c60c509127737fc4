// Parity repair: which writes get parity, what it costs, and that the
// receiver rebuilds exactly the one datagram a group lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tunnel/parity_datagram.h"
#include "tunnel/parity_repair.h"
#include "tunnel/parity_send.h"

namespace velorift {
namespace {

constexpr ngtcp2_tstamp kNow = 1000 * NGTCP2_SECONDS;
constexpr size_t kCid = 18;

platform::SockAddr addr(uint8_t tag) {
  platform::SockAddr a;
  a.storage[0] = tag;
  a.len = 16;
  return a;
}

// A short-header datagram of `len` bytes with the connection ID all share
// and random bytes after it (as encrypted packets look).
std::vector<uint8_t> packet(std::mt19937& rng, size_t len) {
  std::vector<uint8_t> p(len);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  p[0] &= 0x7f;  // a short header; ngtcp2 greases its fixed bit
  for (size_t i = 1; i <= kCid; ++i) p[i] = static_cast<uint8_t>(0xc0 + i);
  return p;
}

std::vector<uint8_t> parityOf(const std::vector<std::vector<uint8_t>>& members);

// The first parity datagram starts the keeping: one of an unrelated group
// of two (beyond repair, it counts as such).
void prime(ParityRepair& r, std::mt19937& rng) {
  const auto par = parityOf({packet(rng, 300), packet(rng, 300)});
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.repair(par.data(), par.size(), kNow, out));
}

std::vector<uint8_t> parityOf(const std::vector<std::vector<uint8_t>>& members) {
  parity::Group g;
  for (const auto& m : members) {
    EXPECT_TRUE(g.accepts(m.data(), m.size(), kCid));
    g.add(m.data(), m.size(), kCid);
  }
  return g.parity();
}

TEST(ParityRepair, RebuildsWhicheverOneMemberOfAGroupWasLost) {
  std::mt19937 rng(7);
  // Groups of every size, members of mixed lengths (a short last one, as a
  // write's tail is).
  for (size_t k = 1; k <= parity::kMaxMembers; ++k) {
    std::vector<std::vector<uint8_t>> members;
    for (size_t i = 0; i < k; ++i) members.push_back(packet(rng, i + 1 == k ? 60 + k : 1200 - 7 * i));
    const auto par = parityOf(members);
    EXPECT_EQ(par.size(), members[0].size() + parity::overhead(k));
    EXPECT_TRUE(parity::isParity(par.data(), par.size()));
    for (const auto& m : members) EXPECT_FALSE(parity::isParity(m.data(), m.size()));
    for (size_t lost = 0; lost < k; ++lost) {
      ParityRepair r;
      std::vector<uint8_t> out;
      prime(r, rng);
      for (size_t i = 0; i < k; ++i) {
        if (i != lost) r.received(members[i].data(), members[i].size(), kNow);
      }
      ASSERT_TRUE(r.repair(par.data(), par.size(), kNow, out)) << "k " << k << " lost " << lost;
      EXPECT_EQ(out, members[lost]) << "k " << k << " lost " << lost;
      EXPECT_EQ(r.rebuilt(), 1u);
    }
  }
}

TEST(ParityRepair, MembersNamedAlikeAreTwoDatagrams) {
  std::mt19937 rng(10);
  // Three members, two of them ending in the same four bytes.
  std::vector<std::vector<uint8_t>> members = {packet(rng, 700), packet(rng, 700), packet(rng, 700)};
  std::copy(members[1].end() - 4, members[1].end(), members[2].end() - 4);
  const auto par = parityOf(members);
  for (size_t lost = 0; lost < members.size(); ++lost) {
    ParityRepair r;
    std::vector<uint8_t> out;
    prime(r, rng);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i != lost) r.received(members[i].data(), members[i].size(), kNow);
    }
    ASSERT_TRUE(r.repair(par.data(), par.size(), kNow, out)) << "lost " << lost;
    EXPECT_EQ(out, members[lost]) << "lost " << lost;
  }
}

TEST(ParityRepair, NothingWhenNoneOrTwoAreMissingOrTheParityIsDamaged) {
  std::mt19937 rng(8);
  std::vector<std::vector<uint8_t>> members;
  for (size_t i = 0; i < 4; ++i) members.push_back(packet(rng, 900));
  const auto par = parityOf(members);
  struct Case {
    const char* name;
    std::vector<size_t> arrived;
    std::vector<uint8_t> parity;
    uint64_t beyond;
  };
  auto cut = par;
  cut.resize(par.size() - 3);
  auto count = par;
  count[count.size() - 1] = 9;  // more members than a group has
  auto other = par;
  other[other.size() - (4 * 4 + 4) - 1] ^= 1;  // the payload's last byte: a rebuilt tail that names no member
  const std::vector<Case> cases = {
      {"all arrived", {0, 1, 2, 3}, par, 0},
      {"two lost", {0, 3}, par, 1},
      {"truncated", {0, 1, 2}, cut, 0},
      {"bad member count", {0, 1, 2}, count, 0},
      {"rebuilt bytes are no member", {0, 1, 2}, other, 0},
  };
  for (const auto& c : cases) {
    ParityRepair r;
    std::vector<uint8_t> out;
    prime(r, rng);
    for (size_t i : c.arrived) r.received(members[i].data(), members[i].size(), kNow);
    EXPECT_FALSE(r.repair(c.parity.data(), c.parity.size(), kNow, out)) << c.name;
    EXPECT_EQ(r.beyondRepair(), c.beyond + 1) << c.name;
  }
}

TEST(ParityRepair, KeepsNothingOnceThePeerStopsSendingParity) {
  std::mt19937 rng(9);
  const std::vector<std::vector<uint8_t>> members = {packet(rng, 500), packet(rng, 500)};
  const auto par = parityOf(members);
  ParityRepair r;
  std::vector<uint8_t> out;
  r.received(members[0].data(), members[0].size(), kNow);  // before any parity: not kept
  EXPECT_FALSE(r.repair(par.data(), par.size(), kNow, out));
  EXPECT_EQ(r.beyondRepair(), 1u);
  const ngtcp2_tstamp later = kNow + ParityRepair::kQuiet + 1;
  r.received(members[0].data(), members[0].size(), later);  // quiet too long: dropped, keeping stops
  r.received(members[0].data(), members[0].size(), later);
  EXPECT_FALSE(r.repair(par.data(), par.size(), later, out));
  EXPECT_EQ(r.beyondRepair(), 2u);
}

// ParitySend: what a run of writes gets.
WriteSummary ended(bool applicationLimited, uint64_t cwndLeft = 1000000) {
  WriteSummary w;
  w.now = kNow;
  w.handshakeDone = true;
  w.streamPackets = 1;
  w.applicationLimited = applicationLimited;
  w.cwndLeft = cwndLeft;
  return w;
}

std::vector<ParitySend::Datagram> write(ParitySend& s, std::mt19937& rng, size_t packets, const WriteSummary& w,
                                        bool copied = false, double loss = 0.03, uint64_t cwnd = 0) {
  s.beginWrite(loss, w.handshakeDone);
  for (size_t i = 0; i < packets; ++i) {
    const auto p = packet(rng, 1000);
    s.packetWritten(p.data(), p.size(), kCid, addr(1), addr(2), 0);
  }
  return s.endWrite(w, copied, cwnd);
}

TEST(ParitySend, GroupSizeFollowsTheLoss) {
  const std::vector<std::pair<double, size_t>> cases = {{0, 0},    {0.009, 0}, {0.01, 4}, {0.015, 4},
                                                        {0.03, 3}, {0.05, 2},  {0.1, 2},  {0.5, 2}};
  for (const auto& [loss, k] : cases) EXPECT_EQ(ParitySend::groupSize(loss), k) << loss;
}

TEST(ParitySend, AWriteRunGetsAParityPerGroupAndOneForItsTail) {
  std::mt19937 rng(1);
  ParitySend s{ParityLimits{}};
  // At 3 % loss groups of three: 7 packets -> 3 + 3 + 1.
  auto out = write(s, rng, 7, ended(true));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data.size(), 1000 + parity::overhead(3));
  EXPECT_EQ(out[2].data.size(), 1000 + parity::overhead(1));
  EXPECT_TRUE(out[0].remote == addr(2));
  // A run split by pacing: the group spans both writes, the full one goes
  // at once, the tail when the run ends.
  out = write(s, rng, 4, ended(false));
  EXPECT_EQ(out.size(), 1u);
  out = write(s, rng, 1, ended(true));
  ASSERT_EQ(out.size(), 1u);
  parity::Parsed p;
  ASSERT_TRUE(parity::parse(out[0].data.data(), out[0].data.size(), p));
  EXPECT_EQ(p.members, 2u);
  EXPECT_EQ(s.sent(), 5u);
}

TEST(ParitySend, AFullGroupsParityIsReadyAtOnce) {
  std::mt19937 rng(6);
  ParitySend s{ParityLimits{}};
  s.beginWrite(0.03, true);
  EXPECT_TRUE(s.firstWriteOfRun());
  for (size_t i = 0; i < 4; ++i) {
    const auto p = packet(rng, 1000);
    s.packetWritten(p.data(), p.size(), kCid, addr(1), addr(2), 0);
  }
  EXPECT_EQ(s.takeReady(kNow, 1000000, 1000000).size(), 1u);  // the first three
  EXPECT_EQ(s.takeReady(kNow, 1000000, 1000000).size(), 0u);
  EXPECT_EQ(s.endWrite(ended(false), false, 0).size(), 0u);  // the fourth waits for the run's end
  EXPECT_FALSE(s.firstWriteOfRun());
  s.beginWrite(0.03, true);
  EXPECT_EQ(s.endWrite(ended(true), false, 0).size(), 1u);
  EXPECT_EQ(s.packetsCovered(), 4u);
}

TEST(ParitySend, NoneWhereCopiesLossOrBulkMakeItUseless) {
  struct Case {
    const char* name;
    double loss;
    bool handshakeDone;
    bool copied;
    size_t packets;
    size_t streamPackets;
    bool enabled;
    size_t parity;
  };
  const size_t bulk = ParityLimits::kMaxRunPackets + 30;
  const std::vector<Case> cases = {
      {"protected", 0.03, true, false, 3, 3, true, 1},
      {"clean path", 0.008, true, false, 3, 3, true, 0},
      {"in handshake", 0.03, false, false, 3, 3, true, 0},
      {"copies repeat the write", 0.03, true, true, 3, 3, true, 0},
      {"no stream data (ACKs)", 0.03, true, false, 3, 0, true, 0},
      {"bulk run", 0.03, true, false, bulk, bulk, true, 0},
      {"turned off", 0.03, true, false, 3, 3, false, 0},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(2);
    ParityLimits l;
    l.enabled = c.enabled;
    ParitySend s{l};
    WriteSummary w = ended(true);
    w.handshakeDone = c.handshakeDone;
    w.streamPackets = c.streamPackets;
    EXPECT_EQ(write(s, rng, c.packets, w, c.copied, c.loss).size(), c.parity) << c.name;
  }
}

TEST(ParitySend, LeavesRoomForTheTrailerOnlyWhileProtecting) {
  std::mt19937 rng(3);
  ParitySend s{ParityLimits{}};
  s.beginWrite(0.03, true);
  EXPECT_EQ(s.packetRoom(1452), 1452 - parity::overhead(3));
  s.endWrite(ended(true), false, 0);
  s.beginWrite(0.0, true);
  EXPECT_EQ(s.packetRoom(1452), 1452u);
  s.endWrite(ended(true), false, 0);
  // Past the bulk limit the run's packets are full size again.
  s.beginWrite(0.03, true);
  for (size_t i = 0; i <= ParityLimits::kMaxRunPackets; ++i) {
    const auto p = packet(rng, 1000);
    s.packetWritten(p.data(), p.size(), kCid, addr(1), addr(2), 0);
  }
  EXPECT_EQ(s.packetRoom(1452), 1452u);
}

TEST(ParitySend, TheWindowAndTheBudgetBoundWhatIsSent) {
  std::mt19937 rng(4);
  {
    ParitySend s{ParityLimits{}};
    // Room for one parity datagram of three.
    EXPECT_EQ(write(s, rng, 9, ended(true, 1100)).size(), 1u);
    EXPECT_EQ(s.refusedWindow(), 2u);
  }
  {
    ParitySend s{ParityLimits{}};
    // A full window of 3300 B may take a third of it more: two of three.
    EXPECT_EQ(write(s, rng, 9, ended(true, 1100), false, 0.03, 3300).size(), 2u);
  }
  {
    ParityLimits l;
    l.budgetBurstBytes = 2500;
    l.budgetBytesPerSecond = 1000;
    ParitySend s{l};
    EXPECT_EQ(write(s, rng, 9, ended(true)).size(), 2u);
    EXPECT_EQ(write(s, rng, 3, ended(true)).size(), 0u);  // spent until it refills
    EXPECT_EQ(s.refusedBudget(), 2u);
  }
}

}  // namespace
}  // namespace velorift
