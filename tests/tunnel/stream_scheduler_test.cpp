// What the connection's writer may send next: bulk held by the in-flight
// cap and by the room it leaves in the congestion window; small answers
// never held.
#include "tunnel/stream_scheduler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tunnel/quic_stream.h"

namespace velorift {
namespace {

constexpr uint64_t kPacket = 1200;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 50 * kMs;

class Host final : public StreamHost {
 public:
  void streamHasData(QuicStream&) override {}
  void extendCredit(int64_t, size_t, bool) override {}
  void stopReading(int64_t) override {}
  std::string peerName() const override { return "peer"; }
  PathStats pathStats() const override { return {}; }
  const SendBacklog& sendBacklog() const override { return backlog_; }

 private:
  SendBacklog backlog_;
};

constexpr uint64_t kPerRound = 625'000;  // 100 Mbit/s over 50 ms

struct Fixture {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  StreamMap streams;
  StreamScheduler scheduler{streams};
  uint64_t t = 1000 * kMs;

  void queue(int64_t id, size_t bytes) {
    auto s = std::make_shared<QuicStream>(host, id);
    Chunk c{std::make_unique<uint8_t[]>(bytes), bytes};
    std::memset(c.data.get(), 'x', bytes);
    s->write(std::move(c));
    streams[id] = s;
    scheduler.add(id);
  }
  // The stream offered the next packet (-1: none).
  int64_t next() {
    auto s = scheduler.next();
    return s ? s->id() : -1;
  }
  // Five round trips of a full pipe at 100 Mbit/s, bulk held by the cap
  // once it engages: the cap's value.
  uint64_t engageCap() {
    for (int i = 0; i < 5; ++i) {
      scheduler.beginPass(t, 10 * kPerRound, 100 * kPerRound, kPacket, kRtt);
      next();
      scheduler.delivered(kPerRound);
      scheduler.onAck(t, 12'500'000, kRtt, UINT64_MAX);
      t += kRtt;
    }
    return scheduler.bulkCap(kRtt);
  }
};

TEST(StreamScheduler, WhileTheCapHoldsBulkLeavesRoomInTheWindowForSmallAnswers) {
  struct Case {
    const char* name;
    bool capEngaged;
    uint64_t inFlight, cwnd;
    bool bulkGoes;
  };
  const Case cases[] = {
      {"an open window", true, 0, 100 * kPacket, true},
      {"three packets of room", true, 97 * kPacket, 100 * kPacket, true},
      {"the reserve's room only", true, 98 * kPacket, 100 * kPacket, false},
      {"ProbeRTT's four packets, two in flight", true, 2 * kPacket, 4 * kPacket, false},
      {"a window smaller than the reserve", true, 0, kPacket, false},
      // A lossy path: recovery keeps the window just above what is in
      // flight, and a reserve there starved bulk (0.85x at 2 % loss).
      {"cap off: the window is bulk's", false, 98 * kPacket, 100 * kPacket, true},
  };
  for (const auto& c : cases) {
    Fixture bulkOnly;
    bulkOnly.queue(0, 4 << 20);
    if (c.capEngaged) {
      ASSERT_NE(bulkOnly.engageCap(), UINT64_MAX);
    }
    bulkOnly.scheduler.beginPass(bulkOnly.t, c.inFlight, c.cwnd, kPacket, kRtt);
    EXPECT_EQ(bulkOnly.next(), c.bulkGoes ? 0 : -1) << c.name;

    // A small answer beside it goes in any case, and first.
    Fixture both;
    both.queue(0, 4 << 20);
    if (c.capEngaged) both.engageCap();
    both.queue(4, 64);
    both.scheduler.beginPass(both.t, c.inFlight, c.cwnd, kPacket, kRtt);
    EXPECT_EQ(both.next(), 4) << c.name;
  }
}

TEST(StreamScheduler, OnlyTheCapsHoldTellsItAboutTheLink) {
  Fixture f;
  f.queue(0, 4 << 20);
  const uint64_t cap = f.engageCap();
  ASSERT_NE(cap, UINT64_MAX);
  // BBR's ProbeRTT: a four-packet window holds bulk, and a round trip
  // delivers next to nothing. The cap keeps the link's rate.
  for (int i = 0; i < 5; ++i) {
    f.scheduler.beginPass(f.t, 3 * kPacket, 4 * kPacket, kPacket, kRtt);
    ASSERT_EQ(f.next(), -1);
    f.scheduler.delivered(4 * kPacket);
    f.scheduler.onAck(f.t, 12'500'000, kRtt, UINT64_MAX);
    f.t += kRtt;
  }
  EXPECT_EQ(f.scheduler.bulkCap(kRtt), cap);
}

TEST(StreamScheduler, BulkFarBelowTheCapIsPacedNearItTheAcksAreTheClock) {
  Fixture f;
  f.queue(0, 4 << 20);
  const uint64_t cap = f.engageCap();
  ASSERT_NE(cap, UINT64_MAX);
  const uint64_t t = f.t;

  // After a pause (BBR's ProbeRTT, idle) nothing is in flight: a burst,
  // not the cap's worth at once, and a time to go on.
  f.scheduler.beginPass(t, 0, 100 * kPerRound, kPacket, kRtt);
  uint64_t inFlight = 0;
  while (f.next() == 0 && inFlight < cap) {
    f.scheduler.packetSent(kPacket);
    inFlight += kPacket;
  }
  EXPECT_GT(inFlight, 4 * kPacket);
  EXPECT_LT(inFlight, 32 * kPacket);
  const uint64_t resume = f.scheduler.bulkResumeAt();
  EXPECT_GT(resume, t);
  EXPECT_LE(resume, t + kMs);
  // Then it goes on at that time.
  f.scheduler.beginPass(resume, inFlight, 100 * kPerRound, kPacket, kRtt);
  EXPECT_EQ(f.next(), 0);

  // Within a burst of the cap the pacer's credit does not matter.
  f.scheduler.beginPass(resume, cap - 2 * kPacket, 100 * kPerRound, kPacket, kRtt);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.next(), 0) << i;
    f.scheduler.packetSent(kPacket);
  }
  EXPECT_EQ(f.next(), -1);  // the cap
  EXPECT_EQ(f.scheduler.bulkResumeAt(), UINT64_MAX);
}

TEST(StreamScheduler, ACapAtItsFloorPacesNoSlowerThanItsWindowPerRoundTrip) {
  // The client's cap after a download: engaged at its floor on the rate of
  // its requests. An upload starting then must get the floor's window each
  // round trip, as the cap allows, not the requests' rate.
  Fixture f;
  f.queue(0, 4 << 20);
  for (int i = 0; i < 5; ++i) {
    f.scheduler.beginPass(f.t, 0, 100 * kPerRound, kPacket, kRtt);
    f.scheduler.delivered(50);
    f.scheduler.onAck(f.t, 1000, kRtt, UINT64_MAX);
    f.t += kRtt;
  }
  ASSERT_EQ(f.scheduler.bulkCap(kRtt), InflightCap::kFloor);
  // One round trip of passes, a millisecond apart, nothing acknowledged.
  uint64_t sent = 0;
  for (uint64_t ms = 0; ms < 50; ++ms) {
    f.scheduler.beginPass(f.t + ms * kMs, sent, 100 * kPerRound, kPacket, kRtt);
    while (f.next() == 0) {
      f.scheduler.packetSent(kPacket);
      sent += kPacket;
    }
  }
  EXPECT_GE(sent, InflightCap::kFloor);
  EXPECT_LE(sent, InflightCap::kFloor + kPacket);
}

}  // namespace
}  // namespace velorift
