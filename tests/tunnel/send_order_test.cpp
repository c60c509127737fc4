// The order in which a connection's streams get packets: small answers ahead
// of bulk transfers, bulk never starved.
#include "tunnel/send_order.h"

#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <vector>
#include <string>

namespace velorift {
namespace {

constexpr uint64_t kPacket = 1200;

// The writer as QuicConnection runs it: the chosen stream comes to the
// front, takes one packet's worth, then goes to the back of the queue (or
// leaves it when it has nothing more).
struct Writer {
  SendOrder order;
  std::deque<int64_t> queue;
  std::map<int64_t, uint64_t> unsent;
  std::map<int64_t, uint64_t> refill;  // bytes a stream gets back after each packet (a busy writer)

  void add(int64_t id, uint64_t bytes) {
    unsent[id] += bytes;
    queue.push_back(id);
  }
  // The stream that sent each of the next `n` packets, as a string of IDs.
  std::string packets(size_t n) {
    std::string out;
    for (size_t i = 0; i < n && !queue.empty(); ++i) {
      order.bringForward(
          queue, [this](int64_t id) { return unsent[id]; }, [this](int64_t id) { return unsent[id] > 0; });
      const int64_t id = queue.front();
      queue.pop_front();
      unsent[id] -= std::min(unsent[id], kPacket);
      unsent[id] += refill[id];
      if (unsent[id] > 0) queue.push_back(id);
      out += std::to_string(id);
    }
    return out;
  }
};

TEST(SendOrder, AnAnswerOvertakesBulkAndBulkStreamsTakeTurns) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> streams;  // in the order they got data
    std::string expected;                               // who sends the next packets
  };
  const Case cases[] = {
      {"one bulk stream", {{1, 1 << 20}}, "1111"},
      {"a 4 KiB answer behind bulk goes first, in one run", {{1, 1 << 20}, {2, 4096}}, "22221111"},
      {"bulk streams alternate", {{1, 1 << 20}, {3, 1 << 20}}, "131313"},
      {"the answer first, then the bulk streams in turn", {{1, 1 << 20}, {3, 1 << 20}, {2, 2000}}, "2213131"},
      {"two answers take turns, both before bulk", {{1, 1 << 20}, {2, 2400}, {4, 2400}}, "24241111"},
      // After one packet in its turn the second stream is small: it goes first from then on.
      {"just over the small mark waits its turn once", {{1, 1 << 20}, {2, SendOrder::kSmallBytes + 1}}, "1222"},
      {"exactly the small mark is small", {{1, 1 << 20}, {2, SendOrder::kSmallBytes}}, "2222222"},
      {"nothing but small streams: plain turns", {{2, 3000}, {4, 3000}}, "242424"},
  };
  for (const auto& c : cases) {
    Writer w;
    for (const auto& [id, bytes] : c.streams) w.add(id, bytes);
    EXPECT_EQ(w.packets(c.expected.size()), c.expected) << c.name;
  }
}

TEST(SendOrder, ABulkStreamShrinkingBelowTheMarkJoinsTheSmallOnes) {
  Writer w;
  w.add(1, SendOrder::kSmallBytes + kPacket);
  w.add(3, 1 << 20);
  // One packet in turn, then the 14 packets of the last 16 KiB in one run.
  EXPECT_EQ(w.packets(17), std::string(15, '1') + "33");
}

TEST(SendOrder, AStreamThatStaysSmallCannotStarveBulk) {
  Writer w;
  w.add(1, 1 << 20);
  w.add(2, 2 * kPacket);
  w.refill[2] = kPacket;  // its writer keeps it topped up
  // The small stream overtakes bulk kMaxJumps times, then bulk sends one;
  // from then on the small stream is also first in turn once per round.
  const std::string run(SendOrder::kMaxJumps, '2');
  EXPECT_EQ(w.packets(3 * (run.size() + 2) - 1), run + "1" + "2" + run + "1" + "2" + run + "1");
}

TEST(SendOrder, StreamsWithNothingToSendArePassedOverAndKeepTheirPlace) {
  SendOrder order;
  std::deque<int64_t> queue{1, 5, 2};
  std::map<int64_t, uint64_t> unsent{{1, 1 << 20}, {5, 0}, {2, 100}};
  auto pick = [&] {
    order.bringForward(
        queue, [&](int64_t id) { return unsent[id]; }, [&](int64_t id) { return unsent[id] > 0; });
  };
  pick();
  EXPECT_EQ(queue, (std::deque<int64_t>{2, 1, 5}));
  unsent[2] = 0;
  pick();  // only bulk has data: it comes before the empty stream
  EXPECT_EQ(queue, (std::deque<int64_t>{1, 2, 5}));
  queue = {5, 1};
  pick();
  EXPECT_EQ(queue, (std::deque<int64_t>{1, 5}));
}

}  // namespace
}  // namespace velorift
