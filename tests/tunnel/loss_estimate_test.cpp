// The loss estimate behind the number of transmissions of a small write:
// what it reads from paths of known loss, with and without bulk data, and
// how it comes back down.
#include "tunnel/loss_estimate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

namespace velorift {
namespace {

constexpr ngtcp2_tstamp kStartAt = 1000 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kGap = 55 * NGTCP2_MILLISECONDS;  // an echo's round trip and pause

// A connection's small writes, one packet each, every kGap for `seconds`,
// each sent as many times as the estimate asks on a path that loses `p` of
// the datagrams; a write is lost when all its transmissions are. `bulk`
// packets sent once go beside each write. Losses come at their expected
// rate, evenly (the fraction carried over), so every run is the same.
struct Outcome {
  double lostShare = 0;  // writes lost in every transmission
  std::array<int, LossEstimate::kMaxTransmissions + 1> writesSent{};  // by transmissions
};

Outcome drive(LossEstimate& e, double p, ngtcp2_tstamp& now, double seconds, int bulk = 0) {
  Outcome r;
  int writes = 0, lost = 0;
  double due = 0, bulkDue = 0;
  const ngtcp2_tstamp end = now + static_cast<ngtcp2_tstamp>(seconds * NGTCP2_SECONDS);
  for (; now < end; now += kGap) {
    const int k = e.transmissionsFor(now);
    ++r.writesSent[static_cast<size_t>(k)];
    ++writes;
    e.sent(k, 1, now);
    due += std::pow(p, k);
    if (due >= 1) {
      due -= 1;
      ++lost;
      e.lost(1, now);
    }
    if (bulk > 0) {
      e.sent(1, static_cast<uint64_t>(bulk), now);
      bulkDue += p * bulk;
      if (bulkDue >= 1) {
        e.lost(static_cast<uint64_t>(bulkDue), now);
        bulkDue -= std::floor(bulkDue);
      }
    }
  }
  r.lostShare = static_cast<double>(lost) / writes;
  return r;
}

TEST(LossEstimate, ANewConnectionSendsSmallWritesTwice) {
  LossEstimate e;
  EXPECT_EQ(2, e.transmissionsFor(kStartAt));
  // One loss among the first packets is no 1-in-3 path.
  e.sent(1, 2, kStartAt);
  e.lost(1, kStartAt);
  EXPECT_LE(e.rate(kStartAt), 0.1);
}

// Small writes alone (the copies hide most losses) and beside bulk data:
// the writes get enough transmissions that few are lost in all of them.
TEST(LossEstimate, LossyPathsKeepTheirCopies) {
  struct Case {
    double p;
    int bulk;
    double share;  // of writes lost in all transmissions, at most
  };
  // Alone, the copies leave a little more: the estimate learns of a higher
  // loss only from the losses that get through.
  const Case cases[] = {
      {0.02, 0, 5e-4}, {0.05, 0, 5e-4}, {0.10, 0, 1.5e-3},
      {0.02, 20, 5e-4}, {0.05, 20, 5e-4}, {0.10, 20, 5e-4},
  };
  for (const auto& c : cases) {
    LossEstimate e;
    ngtcp2_tstamp now = kStartAt;
    drive(e, c.p, now, 60, c.bulk);  // the estimate settles
    const Outcome r = drive(e, c.p, now, 600, c.bulk);
    char name[96];
    std::snprintf(name, sizeof(name), "%.0f %% loss, bulk %d: writes sent 1/2/3/4 times %d/%d/%d/%d", c.p * 100,
                  c.bulk, r.writesSent[1], r.writesSent[2], r.writesSent[3], r.writesSent[4]);
    EXPECT_EQ(0, r.writesSent[1]) << name;
    EXPECT_LE(r.lostShare, c.share) << name;
  }
}

TEST(LossEstimate, ACleanPathGoesBackToOneTransmission) {
  struct Case {
    const char* name;
    int bulk;
    double seconds;  // clean, after a 5 % path, until one transmission
  };
  const Case cases[] = {
      {"bulk data shows it", 200, 180},  // some 40 Mbit/s
      {"small writes alone", 0, 20 * 60},
  };
  for (const auto& c : cases) {
    LossEstimate e;
    ngtcp2_tstamp now = kStartAt;
    drive(e, 0.05, now, 120, c.bulk);
    ASSERT_GE(e.transmissionsFor(now), 3) << c.name;
    drive(e, 0.0, now, c.seconds, c.bulk);
    EXPECT_EQ(1, e.transmissionsFor(now)) << c.name;
  }
  // Nor before some minutes with small writes alone: a lossy path whose
  // copies work looks the same for a while.
  LossEstimate e;
  ngtcp2_tstamp now = kStartAt;
  drive(e, 0.05, now, 120);
  drive(e, 0.0, now, 60);
  EXPECT_GE(e.transmissionsFor(now), 2);
}

}  // namespace
}  // namespace velorift

namespace velorift {
namespace {

// Packets first counted as sent once and then covered by parity count as
// sent twice: the same losses then read as the higher loss they are.
TEST(LossEstimate, PacketsMovedToMoreTransmissionsReadTheSameLossesAsHigher) {
  LossEstimate once, moved;
  const ngtcp2_tstamp now = kStartAt;
  for (LossEstimate* e : {&once, &moved}) {
    e->sent(1, 10000, now);
    e->lost(10, now);
  }
  moved.moved(1, 2, 10000, now);
  EXPECT_NEAR(once.rate(now), 0.001, 0.0002);
  EXPECT_NEAR(moved.rate(now), std::sqrt(0.001), 0.003);
}

}  // namespace
}  // namespace velorift
