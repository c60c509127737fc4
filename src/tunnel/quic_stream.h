#pragma once
// One bidirectional QUIC stream as the relay sees it. Lives on the engine
// thread. Outgoing bytes sit in a queue of chunks until the peer acknowledges
// them (ngtcp2 keeps pointers into them for retransmission); incoming bytes
// are handed to the listener, and credit goes back to the peer only when the
// listener says the bytes have been consumed.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tunnel/path_stats.h"
#include "tunnel/send_backlog.h"
#include "tunnel/session_stream.h"

namespace velorift {

class QuicStream;

// What a stream needs of its connection (QuicConnection): nothing more, so
// the stream never sees the rest of it.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // The stream has new data or its FIN to send.
  virtual void streamHasData(QuicStream& s) = 0;
  // `n` received bytes were passed on: connection credit, and the stream's
  // own when `streamToo`.
  virtual void extendCredit(int64_t streamId, size_t n, bool streamToo) = 0;
  virtual void stopReading(int64_t streamId) = 0;
  // The peer's address on the current path, as "host:port".
  virtual std::string peerName() const = 0;
  // Round-trip time and packet counts of the connection.
  virtual PathStats pathStats() const = 0;
  // How many bytes a stream may hold not yet sent (send_backlog.h).
  virtual const SendBacklog& sendBacklog() const = 0;
};

class QuicStream final : public SessionStream {
 public:
  // A writer pauses when the queue holds this much unacknowledged data, or
  // the connection's SendBacklog not even sent yet, and resumes below both
  // low marks. Sent, unacknowledged bytes are bounded by the peer's
  // flow-control windows and must stay for retransmission; bytes not yet
  // sent only need to keep the sender fed, so a slow or blocked stream holds
  // little. The unacknowledged low mark sits just below the high one: a
  // writer waiting for it while a full window (1-2 MB at 100 Mbit/s) is in
  // flight starved the sender, which then ran out of data every few round
  // trips. The high mark matches the peer's stream window (engine_settings.h):
  // a lost packet holds every byte sent after it here until its
  // retransmission is acknowledged.
  static constexpr size_t kSendQueueHigh = 16 * 1024 * 1024;
  static constexpr size_t kSendQueueLow = 15 * 1024 * 1024;

  QuicStream(const std::shared_ptr<StreamHost>& conn, int64_t id);

  int64_t id() const { return id_; }
  SessionPath path() const override { return SessionPath::Quic; }

  // Attaches the receiver; bytes that arrived before (0-RTT) are replayed.
  // The stream keeps its listener alive, as a pending read keeps an Asio
  // handler, until the stream closes or the listener detaches itself.
  void setListener(std::shared_ptr<StreamListener> listener) override;
  // The listener is done: later bytes are discarded (their connection
  // credit comes back), and nothing more is reported.
  void detachListener() override;

  // Queues bytes; false when the sending direction can no longer carry data.
  bool write(Chunk chunk) override;
  using SessionStream::write;
  // FIN after everything queued so far. Repeated calls have no effect.
  void finish() override;
  // True while the writer should stop producing (back-pressure).
  bool sendQueueFull() const override {
    return queuedEnd_ - ackedOffset_ >= kSendQueueHigh || queuedEnd_ - sentOffset_ >= backlog().high();
  }
  bool writable() const { return conn_ != nullptr && !writeClosed_; }
  // The connection's peer as "host:port" (empty once the connection is gone).
  std::string peerAddress() const override;
  // The connection's path (zero once the connection is gone).
  PathStats pathStats() const override;

  // The listener has passed `n` received bytes on: extend stream and
  // connection credit by that much.
  void consumed(size_t n) override;
  // Bytes dropped unread: the connection's credit comes back so other
  // streams go on; the stream's own credit does not.
  void discarded(size_t n) override;
  // Every byte handed to the listener must come back through consumed() or
  // discarded(), even after the stream itself has closed: connection credit
  // the listener keeps is lost to every other stream for good.

  // The listener wants no more of the peer's bytes: STOP_SENDING, so the
  // peer stops sending and ends its side at once (a sender left blocked on
  // this stream's window would never finish it, and the stream would take
  // one of the connection's stream slots forever). Bytes already handed to
  // the listener still come back through consumed()/discarded().
  void stopReading() override;

  // ---- Engine side: the connection's writer and ngtcp2's callbacks ----

  // What goes out next: up to `max` pieces of unsent bytes and whether the
  // FIN goes with them. Empty (and no FIN) when there is nothing to send.
  struct Outgoing {
    size_t nvec = 0;
    size_t len = 0;
    bool fin = false;
  };
  Outgoing nextSend(ngtcp2_vec* vecs, size_t max) const;
  uint64_t unsentBytes() const { return writeClosed_ ? 0 : queuedEnd_ - sentOffset_; }
  bool awaitsAck() const { return sentOffset_ > ackedOffset_; }
  bool hasUnsent() const { return !writeClosed_ && (sentOffset_ < queuedEnd_ || (finQueued_ && !finSent_)); }
  // ngtcp2 took `n` bytes of what nextSend offered (and the FIN with them
  // when `fin` and all of it went).
  void onSent(size_t n, const Outgoing& offered);
  // The sending direction is shut (the peer's STOP_SENDING, or gone).
  void onSendShut() { writeClosed_ = true; }
  void deliver(const uint8_t* data, size_t len, bool fin);
  void abortRead();
  void acked(uint64_t offset, uint64_t len);
  // `total`: ngtcp2's count of this stream's packets declared lost; returns
  // how many of them are new since the last call.
  uint64_t lossesSince(uint64_t total) {
    const uint64_t n = total > lossesSeen_ ? total - lossesSeen_ : 0;
    lossesSeen_ = std::max(lossesSeen_, total);
    return n;
  }
  void closed();
  // Its send and receive state in one line, for the engine's state report;
  // empty when nothing is outstanding.
  std::string describe() const;

 private:
  StreamHost* conn_;  // null once the stream or its connection is gone
  int64_t id_;
  // Credit for bytes the listener still holds outlives the stream.
  std::weak_ptr<StreamHost> creditTo_;
  std::shared_ptr<StreamListener> listener_;
  bool hasListener_ = false;
  std::string early_;  // bytes received before a listener was attached
  bool earlyFin_ = false;
  bool readEnded_ = false;

  std::deque<Chunk> chunks_;
  uint64_t frontOffset_ = 0;  // stream offset of chunks_.front()
  uint64_t ackedOffset_ = 0;
  uint64_t sentOffset_ = 0;
  uint64_t queuedEnd_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool writeClosed_ = false;
  bool wantWritable_ = false;
  uint64_t lossesSeen_ = 0;

  void notifyWritableBelowLowMarks();
  // The connection's bound; an unmeasured one once the connection is gone.
  const SendBacklog& backlog() const {
    static const SendBacklog unmeasured;
    return conn_ ? conn_->sendBacklog() : unmeasured;
  }
};

}  // namespace velorift
