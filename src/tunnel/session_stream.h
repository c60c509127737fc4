#pragma once
// The byte channel a session runs over, as the stream handler and the relay
// see it: a bidirectional QUIC stream, or a TLS connection over TCP (the path
// for networks that drop UDP). One session logic for both paths.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/path_stats.h"

namespace velorift {

// A heap buffer handed to the send queue without copying.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t len = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The peer's bytes in order; `fin` marks the end of its direction.
  virtual void onStreamData(const uint8_t* data, size_t len, bool fin) = 0;
  // The receiving direction failed: reset by the peer or the connection ended.
  virtual void onStreamAbort() = 0;
  // The send queue drained below its low mark after write() reported it full.
  virtual void onStreamWritable() = 0;
};

// Which transport carries a session (counted per path for the status).
enum class SessionPath { Quic = 0, Tcp = 1 };

// The path as the session table names it.
inline const char* pathName(SessionPath p) { return p == SessionPath::Quic ? "quic" : "tcp"; }

class SessionStream {
 public:
  virtual ~SessionStream() = default;

  virtual SessionPath path() const = 0;

  // Attaches the receiver; bytes that arrived before are replayed. The
  // stream keeps its listener alive until it closes or the listener
  // detaches itself.
  virtual void setListener(std::shared_ptr<StreamListener> listener) = 0;
  // The listener is done: later bytes are discarded, nothing more reported.
  virtual void detachListener() = 0;

  // Queues bytes; false when the sending direction can no longer carry data.
  virtual bool write(Chunk chunk) = 0;
  bool write(const uint8_t* data, size_t len);
  // End of the sending direction after everything queued so far. Repeated
  // calls have no effect.
  virtual void finish() = 0;
  // True while the writer should stop producing (back-pressure).
  virtual bool sendQueueFull() const = 0;
  // The peer as "host:port" (empty once the connection is gone).
  virtual std::string peerAddress() const = 0;
  // What the carrier knows of its path (round trip, packet counts); nothing
  // where the transport keeps that to itself (TCP).
  virtual PathStats pathStats() const { return {}; }

  // The listener has passed `n` received bytes on: the peer may send more.
  virtual void consumed(size_t n) = 0;
  // Bytes dropped unread (credit shared with other streams comes back).
  // Every byte handed to the listener comes back through consumed() or
  // discarded().
  virtual void discarded(size_t n) = 0;
  // The listener wants no more of the peer's bytes.
  virtual void stopReading() = 0;
};

}  // namespace velorift
