#pragma once
// Which stream's data goes into the next packet of a connection: the streams
// with something to send in their turn, small ones first (send_order.h),
// bulk held back while the bottleneck's queue would fill (inflight_cap.h)
// and spread over time while it does (bulk_pacer.h),
// and the streams waiting for the peer's MAX_STREAM_DATA sitting out until
// it comes. The connection's writer asks it for a stream per packet and
// tells it what became of that stream's turn.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tunnel/bulk_pacer.h"
#include "tunnel/inflight_cap.h"
#include "tunnel/send_order.h"

namespace velorift {

class QuicStream;
using StreamMap = std::unordered_map<int64_t, std::shared_ptr<QuicStream>>;

class StreamScheduler {
 public:
  // `streams`: the connection's open streams, by ID (the connection's own map).
  explicit StreamScheduler(const StreamMap& streams) : streams_(streams) {}

  // A stream has new data (or its FIN) to send.
  void add(int64_t id);
  // The peer raised the stream's window: true when the stream was waiting
  // for that (it goes back into its turn through add()).
  bool unblock(int64_t id) { return flowBlocked_.erase(id) != 0; }
  void remove(int64_t id) { flowBlocked_.erase(id); }
  void clear();

  // After reading the peer's packets (ngtcp2's figures; see InflightCap).
  void onAck(uint64_t now, uint64_t deliveryRate, uint64_t minRtt, uint64_t recoveryStart) {
    cap_.onAck(now, deliveryRate, minRtt, recoveryStart);
  }
  // Stream bytes the peer acknowledged for the first time.
  void delivered(uint64_t bytes) { cap_.delivered(bytes); }

  // Packets of congestion window bulk leaves to small streams while the cap
  // holds. When the window is nearly full (BBR's ProbeRTT holds it at four
  // packets for 200 ms every ten seconds) an answer behind bulk waited a
  // round trip for an ACK to free room: a keystroke beside a download took
  // two.
  static constexpr uint64_t kSmallReservePackets = 2;

  // One run of the writer at `now` (ns): the bytes in flight when it starts
  // (and what it adds to them), the congestion window and the packet size.
  void beginPass(uint64_t now, uint64_t inFlight, uint64_t cwnd, uint64_t packetSize, uint64_t minRtt);
  void packetSent(uint64_t bytes);
  // When the writer must run again for bulk the pacer held this pass
  // (UINT64_MAX: nothing waits for it).
  uint64_t bulkResumeAt() const { return pacerHeld_ ? pacer_.resumeAt() : UINT64_MAX; }
  // The stream to offer the next packet (null: none may send now). It is
  // the front of the turn until one of the calls below.
  std::shared_ptr<QuicStream> next();
  // Its data went into a packet: the next stream takes its turn.
  void served();
  // Its sending direction is shut: out of the turn.
  void shut() { dropFront(); }
  // ngtcp2 refused its data for flow control: with no connection credit
  // left (`connectionBlocked`) nothing more goes this pass (MAX_DATA will
  // come); else the stream sits out until its own window grows.
  void blocked(bool connectionBlocked);
  // Whether data is still waiting after a pass (no connection credit, or a
  // stream in turn with something to send).
  bool dataLeft() const;
  // Whether some stream has sent bytes not yet acknowledged.
  bool awaitsAck() const;

  // For the connection's state report.
  bool queued(int64_t id) const { return queued_.count(id) != 0; }
  bool flowBlocked(int64_t id) const { return flowBlocked_.count(id) != 0; }
  size_t queuedCount() const { return turn_.size(); }
  uint64_t bulkCap(uint64_t minRtt) const { return cap_.limit(minRtt); }
  uint64_t capRate() const { return cap_.rate(); }

 private:
  QuicStream* find(int64_t id) const;
  void dropFront();

  const StreamMap& streams_;
  std::deque<int64_t> turn_;  // streams with something to send, in turn
  std::unordered_set<int64_t> queued_;  // the IDs in turn_
  std::unordered_set<int64_t> flowBlocked_;
  SendOrder order_;
  InflightCap cap_;
  BulkPacer pacer_;
  // The current pass.
  uint64_t inFlight_ = 0;            // bytes in flight, counting what this pass wrote
  uint64_t bulkLimit_ = UINT64_MAX;  // bulk stream data waits above this (the cap)
  uint64_t bulkWindow_ = UINT64_MAX;  // and above this (the window less the reserve)
  bool connectionBlocked_ = false;   // no connection credit: stream data waits for MAX_DATA
  bool bulkOffered_ = false;         // next() offered a bulk stream: its packet is paced
  bool pacerHeld_ = false;           // the pacer held bulk this pass
};

}  // namespace velorift
