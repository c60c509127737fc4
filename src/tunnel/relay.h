#pragma once
// The relay between one TCP socket and one QUIC stream, both ways, used by
// the server's stream session and the client's forward session once their
// handshake is done. Engine thread only.
//
// Stream -> TCP: received bytes queue for the socket; their credit goes back
// to the peer only once the TCP write completed (the peer's window is the
// back-pressure). TCP -> stream: the socket is read only while the stream's
// send queue is below its high mark. The stream's end (FIN once written, a
// reset, a failed write) closes the whole socket, or, with half-close
// forwarding, a FIN only shuts down the socket's sending side and the socket
// is read on until its own end; the socket's end (EOF or an error) finishes
// the stream and the relay goes on the other way until that ends too. Buffers
// exist only while bytes move: an idle relay waits for readability without a
// read buffer and keeps no write buffer.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tunnel/session_stream.h"

namespace velorift {

class RelayOwner {
 public:
  virtual ~RelayOwner() = default;
  // Both directions are over; called once.
  virtual void onRelayEnded() = 0;
};

// Counters the relay adds its bytes to (null: not counted).
struct RelayCounters {
  std::atomic<int64_t>* toTcp = nullptr;
  std::atomic<int64_t>* fromTcp = nullptr;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Largest read from the socket: one chunk of the stream's send queue.
  static constexpr size_t kReadSize = 32768;
  // The local socket's receive buffer, fixed (Linux doubles it). Left to the
  // kernel's autotuning it grew to 2.4 MB while the stream was paused, and
  // every byte in it waits in front of the next screen update: at 10 Mbit/s
  // a keystroke's echo took 2-3 s behind a busy screen (bench/rdp/typing.py).
  // One read's worth is enough: the stream's own queue keeps the path fed,
  // and loopback still carries over 1 Gbit/s.
  static constexpr int kTcpReceiveBuffer = 32 * 1024;

  // The relay keeps its owner alive until it reports the end.
  Relay(asio::ip::tcp::socket tcp, std::shared_ptr<SessionStream> stream, std::shared_ptr<RelayOwner> owner,
        RelayCounters counters = {});

  // Starts both directions. `early` holds stream bytes received before the
  // relay existed (their credit not yet returned); `streamEnded` and
  // `streamAborted` say how the stream's receiving direction already ended.
  void start(std::vector<uint8_t> early, bool streamEnded, bool streamAborted);

  // Before start: the peer's FIN becomes a half-close of the socket (as
  // `ssh -L` forwards it), so the local side may still send its last bytes
  // and read every byte already delivered. The server's sessions end as a
  // whole instead.
  void forwardHalfClose() { halfClose_ = true; }

  // The owner forwards its stream events here.
  void onStreamData(const uint8_t* data, size_t len, bool fin);
  void onStreamAbort();
  void onStreamWritable();
  // The owner ends the relay: the socket closes, the peer is asked to stop
  // sending and the stream is finished.
  void close() { endToTcp(); }

  bool ended() const { return toTcpDone_ && fromTcpDone_; }
  // Bytes this relay has taken from the stream for TCP, and from TCP for the
  // stream, since it started.
  int64_t bytesToTcp() const { return bytesToTcp_; }
  int64_t bytesFromTcp() const { return bytesFromTcp_; }

 private:
  // stream -> TCP
  void writeTcp();
  void onTcpWritten(const asio::error_code& ec, size_t n);
  void endToTcp();
  void halfCloseToTcp();
  // TCP -> stream
  void waitTcp();
  void onTcpReadable(const asio::error_code& ec);
  void endFromTcp();
  void checkEnded();
  void countToTcp(size_t n);
  void countFromTcp(size_t n);

  asio::ip::tcp::socket tcp_;
  std::shared_ptr<SessionStream> stream_;
  std::shared_ptr<RelayOwner> owner_;  // until the end is reported
  RelayCounters counters_;
  int64_t bytesToTcp_ = 0;
  int64_t bytesFromTcp_ = 0;

  std::vector<uint8_t> toTcp_;     // received from the stream, not yet handed to TCP
  std::vector<uint8_t> inflight_;  // being written to TCP
  bool writing_ = false;
  bool streamEnded_ = false;  // FIN or abort seen on the receiving direction
  bool toTcpDone_ = false;
  bool waitingRead_ = false;
  bool paused_ = false;  // back-pressure from the stream's send queue
  bool fromTcpDone_ = false;
  bool endReported_ = false;
  bool halfClose_ = false;
};

}  // namespace velorift
