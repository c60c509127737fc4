#pragma once
// Parity for the writes the copies leave alone. A screen update of a few
// dozen datagrams on a lossy path loses one of them often (18 % of four
// datagrams at 5 % loss), and everything behind it in the stream, a typed
// glyph among it, waits a round trip or more for the retransmission. The
// copies of redundant_send.h are too dear for such writes; one parity
// datagram per group of k datagrams (parity_datagram.h) lets the receiver
// rebuild any one lost member at once, and QUIC never learns of the loss.
//
// What is protected (ParitySend::endWrite):
//  - only after the handshake, and only while the connection's loss estimate
//    (loss_estimate.h) is at least kMinLoss (1 %: a new connection's
//    estimate starts below); k follows it (groupSize), so that a group
//    rarely loses two: 4 below 2 %, 3 below 4 %, 2 from there;
//  - a run of writes from one that ended application-limited to the next
//    (a pacing turn may split an update into several writes); each group's
//    parity goes right behind it (ahead of any ACK that could tell the
//    sender of the loss: a repaired packet never counts as lost), the last
//    part-filled one's when the run ends;
//  - not a run without stream data (ACKs: the next one says the same), not
//    the packets of a write the copies repeat (they are covered), not a
//    run beyond kMaxRunPackets (bulk data: loss recovery is what carries it,
//    and its retransmissions wait behind nothing that a user waits on);
//  - only when the congestion window has room for the parity as well (give
//    or take a k-th of it, see takeReady), and only while a budget of
//    kBudgetBytesPerSecond lasts (20 Mbit/s, 256 KB burst: a busy remote
//    screen sends 10-15 Mbit/s in bursts, and at 5 % loss its parity is a
//    third of that).
// While a run is protected each packet leaves room for the trailer of its
// group's parity (packetRoom), so the parity is no larger than the path's
// datagrams. Pure bookkeeping; CopySender sends what takeReady and endWrite
// return.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/udp.h"
#include "tunnel/parity_datagram.h"
#include "tunnel/redundant_send.h"

namespace velorift {

struct ParityLimits {
  static constexpr double kMinLoss = 0.01;
  static constexpr size_t kMaxRunPackets = 256;
  static constexpr uint64_t kBudgetBytesPerSecond = 2500000;
  static constexpr uint64_t kBudgetBurstBytes = 256000;

  bool enabled = true;
  uint64_t budgetBytesPerSecond = kBudgetBytesPerSecond;
  uint64_t budgetBurstBytes = kBudgetBurstBytes;
};

class ParitySend {
 public:
  struct Datagram : StoredDatagram {
    size_t members = 0;
  };

  explicit ParitySend(const ParityLimits& limits);
  // Members per group at loss rate `loss` (0: no parity).
  static size_t groupSize(double loss);

  // One run of the write loop: `loss` is the connection's estimate now.
  void beginWrite(double loss, bool handshakeDone);
  // Whether this write's packets are being protected.
  bool protecting() const { return k_ > 0 && !bulk_; }
  // What a packet may take of `maxUdp` so that its group's parity fits.
  size_t packetRoom(size_t maxUdp) const { return protecting() ? maxUdp - parity::overhead(k_) : maxUdp; }
  void packetWritten(const uint8_t* data, size_t len, size_t cidLen, const platform::SockAddr& local,
                     const platform::SockAddr& remote, uint8_t ecn);
  // Whether this write is the first of its run (the copies may yet repeat
  // it, when it stays small).
  bool firstWriteOfRun() const { return runWrites_ == 0; }
  // The parity of the groups completed so far, as far as the window and the
  // budget allow; the others are dropped. The window (`cwnd`, `cwndLeft`
  // of it) may be exceeded by a k-th of it: the parity is a k-th of what it
  // covers, and a write that filled the window would otherwise go without.
  std::vector<Datagram> takeReady(ngtcp2_tstamp now, uint64_t cwndLeft, uint64_t cwnd);
  // How the write ended, and whether the copies repeat it: the parity
  // datagrams to send now.
  std::vector<Datagram> endWrite(const WriteSummary& w, bool copied, uint64_t cwnd);

  // Counters: parity datagrams sent, their bytes and the packets they
  // covered, those the window or the budget refused, and runs that grew
  // past kMaxRunPackets.
  uint64_t sent() const { return sent_; }
  uint64_t bytesSent() const { return bytesSent_; }
  uint64_t packetsCovered() const { return covered_; }
  uint64_t refusedWindow() const { return refusedWindow_; }
  uint64_t refusedBudget() const { return refusedBudget_; }
  uint64_t bulkRuns() const { return bulkRuns_; }

 private:
  void close();  // the open group's parity joins ready_
  void endRun();

  ParityLimits limits_;
  ByteBudget budget_;
  size_t k_ = 0;  // this run's group size; 0: not protecting
  bool bulk_ = false;
  size_t runPackets_ = 0, runWrites_ = 0, runStreamPackets_ = 0;
  parity::Group group_;
  platform::SockAddr local_, remote_;
  uint8_t ecn_ = 0;
  std::vector<Datagram> ready_;
  uint64_t sent_ = 0, bytesSent_ = 0, covered_ = 0, refusedWindow_ = 0, refusedBudget_ = 0, bulkRuns_ = 0;
};

}  // namespace velorift
