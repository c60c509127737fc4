// The session table's arithmetic: rates over the latest window of at least
// kRateSpan, loss over the kept window, rows that vanish with their session;
// and the packet counts read from ngtcp2's qlog events.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tunnel/packet_tally.h"
#include "tunnel/session_book.h"

namespace velorift {
namespace {

using namespace std::chrono_literals;
using Clock = SessionBook::Clock;

struct FakeSource : SessionSource {
  SessionSample now;
  SessionSample sample() const override { return now; }
};

TEST(SessionBookTest, RowsShowTheSessionAndVanishWithIt) {
  SessionBook book;
  const Clock::time_point t0 = Clock::now();
  auto a = std::make_shared<FakeSource>();
  auto b = std::make_shared<FakeSource>();
  const uint64_t ida = book.add(a, "192.0.2.1:5000", "quic", t0);
  book.add(b, "[2001:db8::1]:6000", "quic", t0 + 1s);
  a->now.bytesToClient = 4000;
  a->now.bytesFromClient = 100;
  a->now.path.rttMs = 51.5;

  auto rows = book.list(t0 + 2s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, ida);  // oldest first
  EXPECT_EQ(rows[0].peer, "192.0.2.1:5000");
  EXPECT_EQ(rows[0].path, "quic");
  EXPECT_DOUBLE_EQ(rows[0].seconds, 2.0);
  EXPECT_EQ(rows[0].bytesToClient, 4000);
  EXPECT_EQ(rows[0].bytesFromClient, 100);
  EXPECT_DOUBLE_EQ(rows[0].rateToClient, 2000.0);
  EXPECT_DOUBLE_EQ(rows[0].rttMs, 51.5);
  EXPECT_EQ(rows[1].peer, "[2001:db8::1]:6000");

  book.remove(ida);
  b.reset();
  EXPECT_TRUE(book.list(t0 + 3s).empty());

  // IPv4 clients of a dual-stack socket show as IPv4.
  const std::pair<const char*, const char*> peers[] = {
      {"[::ffff:198.51.100.7]:443", "198.51.100.7:443"},
      {"[::ffff:c633:6407]:443", "[::ffff:c633:6407]:443"},
      {"[2001:db8::ffff:1]:443", "[2001:db8::ffff:1]:443"},
      {"203.0.113.9:1", "203.0.113.9:1"},
  };
  auto keep = std::make_shared<FakeSource>();
  for (auto [given, shown] : peers) {
    const uint64_t id = book.add(keep, given, "quic", t0);
    EXPECT_EQ(book.list(t0).at(0).peer, shown);
    book.remove(id);
  }  // a session gone without its remove: its row goes too
  EXPECT_TRUE(book.list(t0 + 3s).empty());
  EXPECT_EQ(book.size(), 0u);
}

// Readings at the given times (ms after the start) with the bytes sent by
// then; the rate at the last one.
TEST(SessionBookTest, RateSpansTheNewestWindowOfAtLeastTheSpan) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> readings;  // ms, bytes; the last is the one checked
    double rate;
  };
  const Case cases[] = {
      {"first read: since the start", {{500, 1000}}, 2000.0},
      {"polls a second apart: the last second", {{1000, 1000}, {2000, 5000}}, 4000.0},
      // A poll 200 ms after another looks back past it to a window of 900 ms or more.
      {"close polls: back to a full window", {{1000, 1000}, {2000, 3000}, {2200, 3400}}, (3400.0 - 1000) / 1.2},
      {"idle now: zero", {{1000, 1000}, {2000, 1000}}, 0.0},
  };
  for (const Case& c : cases) {
    SessionBook book;
    const Clock::time_point t0 = Clock::now();
    auto s = std::make_shared<FakeSource>();
    book.add(s, "p", "quic", t0);
    double rate = -1;
    for (auto [ms, bytes] : c.readings) {
      s->now.bytesToClient = bytes;
      rate = book.list(t0 + std::chrono::milliseconds(ms)).at(0).rateToClient;
    }
    EXPECT_NEAR(rate, c.rate, 1e-6) << c.name;
  }
}

TEST(SessionBookTest, LossCoversTheKeptWindow) {
  SessionBook book;
  const Clock::time_point t0 = Clock::now();
  auto s = std::make_shared<FakeSource>();
  s->now.path = {50, 1000, 10};  // the connection's counts before the session began
  book.add(s, "p", "quic", t0);
  EXPECT_DOUBLE_EQ(book.list(t0 + 1s).at(0).lossPercent, -1) << "nothing sent since the start: unknown";

  s->now.path = {50, 2000, 60};
  EXPECT_DOUBLE_EQ(book.list(t0 + 2s).at(0).lossPercent, 5.0);
  // Twenty seconds later at 1 %: the old 5 % has left the window, which
  // starts at the newest reading at least ten seconds old.
  for (int t = 3; t <= 22; ++t) {
    s->now.path.packetsSent += 1000;
    s->now.path.packetsLost += 10;
    book.list(t0 + std::chrono::seconds(t));
  }
  s->now.path.packetsSent += 1000;
  s->now.path.packetsLost += 10;
  EXPECT_NEAR(book.list(t0 + 23s).at(0).lossPercent, 1.0, 1e-9);
}

TEST(PacketTallyTest, CountsSentAndLostPacketsFromQlogEvents) {
  struct Case {
    std::string event;
    uint64_t sent, lost;
  };
  const Case cases[] = {
      {"\x1e{\"time\":12,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[]}}\n", 1, 0},
      {"\x1e{\"time\":0,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{}}}\n", 0, 1},
      {"\x1e{\"time\":3,\"name\":\"transport:packet_received\",\"data\":{}}\n", 0, 0},
      {"\x1e{\"time\":3,\"name\":\"recovery:metrics_updated\",\"data\":{}}\n", 0, 0},
      // A longer name that starts like one we count is another event.
      {"\x1e{\"time\":3,\"name\":\"transport:packet_sent_x\"}\n", 0, 0},
      // The name must come where ngtcp2 writes it, not inside frame data.
      {"\x1e{\"qlog_version\":\"0.3\",\"trace\":{}}\n", 0, 0},
      {std::string("\x1e{\"time\":3,\"name\":\"x\",\"data\":{\"raw\":\"") + std::string(80, 'a') +
           ",\"name\":\"recovery:packet_lost\"\"}}\n",
       0, 0},
      {"", 0, 0},
      {"\x1e{\"time\":1,\"name\":\"recovery:packet_lost", 0, 0},  // cut short
  };
  for (const Case& c : cases) {
    PacketTally t;
    t.onQlogEvent(c.event);
    EXPECT_EQ(t.sent, c.sent) << c.event;
    EXPECT_EQ(t.lost, c.lost) << c.event;
  }
}

}  // namespace
}  // namespace velorift
