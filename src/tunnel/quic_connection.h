#pragma once
// One QUIC connection on the engine thread: the ngtcp2_conn, its TLS
// session, its expiry timer and its streams. Shared by the server endpoint
// and the companion client; the owner supplies the UDP port and the
// connection-ID routing.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"
#include "tunnel/engine_settings.h"
#include "tunnel/inflight_cap.h"
#include "tunnel/quic_stream.h"
#include "tunnel/send_order.h"
#include "tunnel/redundant_send.h"
#include "tunnel/tls/tls_backend.h"
#include "tunnel/udp_port.h"

namespace velorift {

class QuicConnection;

class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void addConnectionId(const ngtcp2_cid& cid, QuicConnection& conn) = 0;
  virtual void removeConnectionId(const ngtcp2_cid& cid) = 0;
  virtual void onHandshakeCompleted(QuicConnection& conn) = 0;
  // A bidirectional stream the peer opened, handed over once the handshake
  // is complete (0-RTT streams wait until then).
  virtual void onRemoteStream(QuicConnection& conn, const std::shared_ptr<QuicStream>& stream) = 0;
  // The peer raised the number of streams this side may open.
  virtual void onStreamCredit(QuicConnection&) {}
  // A stream of this connection closed (called from inside ngtcp2).
  virtual void onStreamClosed(QuicConnection&) {}
  // Client: the socket's local address or network is gone (sends fail with
  // no route); the owner may move the connection to a new socket.
  virtual void onLocalPathFailed(QuicConnection&) {}
  // Called once when the connection is gone; the owner drops it.
  virtual void onConnectionClosed(QuicConnection& conn) = 0;
};

// The length of every connection ID this engine chooses.
inline constexpr size_t kConnectionIdLen = 18;
// The engine's clock (ngtcp2 timestamps).
ngtcp2_tstamp quicNow();

// Writes a stateless reset for a packet of `triggerLen` bytes sent to a
// connection ID this process issued but no longer knows; returns its length,
// 0 when none may be sent (the trigger is too small to answer safely).
size_t writeStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t triggerLen, uint8_t* out, size_t outLen);

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  static std::shared_ptr<QuicConnection> acceptServer(asio::io_context& io, ConnectionOwner& owner,
                                                      const std::shared_ptr<UdpPort>& port,
                                                      const std::shared_ptr<tls::ServerContext>& tlsCtx,
                                                      const ngtcp2_pkt_hd& hd, const platform::UdpDatagram& first,
                                                      const ngtcp2_cid* retryOdcid, const EngineSettings& es,
                                                      Error& err);
  static std::shared_ptr<QuicConnection> connectClient(asio::io_context& io, ConnectionOwner& owner,
                                                       const std::shared_ptr<UdpPort>& port,
                                                       const std::shared_ptr<tls::ClientContext>& tlsCtx,
                                                       const std::string& alpn, const platform::SockAddr& local,
                                                       const platform::SockAddr& remote, const EngineSettings& es,
                                                       Error& err,
                                                       const ngtcp2_transport_params* earlyParams = nullptr);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  void onDatagram(const platform::UdpDatagram& d);
  // Closes with CONNECTION_CLOSE (application error `code`) and drops all
  // streams at once.
  void close(uint64_t code);
  // Ends the connection without a word to the peer (its socket is gone).
  void abandon(const std::string& reason) { terminate(reason); }
  bool isClosed() const { return closed_; }
  bool handshakeCompleted() const { return handshakeDone_; }
  const std::string& closeReason() const { return closeReason_; }
  std::string peerCertificateDer() { return tls_ ? tls_->peerCertificateDer() : std::string(); }
  // Client: the server's transport parameters (after the handshake), which a
  // later connection needs to send 0-RTT data; whether this one's was taken.
  const ngtcp2_transport_params* remoteTransportParams() const;
  bool earlyDataAccepted() { return tls_ && tls_->earlyDataAccepted(); }
  bool serverProven() { return tls_ && tls_->serverProven(); }

  // Client side: a new bidirectional stream, or null when the peer's stream
  // limit is reached for now (onStreamCredit says when to retry).
  std::shared_ptr<QuicStream> openStream();
  // Bidirectional streams this side may still open now.
  uint64_t streamsLeft() const;
  // Every connection ID the peer may still use to reach this connection
  // (the owner forgets them when it closes).
  std::vector<ngtcp2_cid> connectionIds() const;
  // Client: moves the connection to `port`, a new local socket (the network
  // changed, or the old socket failed); the server validates the new path
  // while data keeps flowing. An error when QUIC cannot move now (handshake
  // not yet confirmed, no spare connection ID from the server).
  Error migrateTo(std::shared_ptr<UdpPort> port);
  // Opens a unidirectional stream and sends `data` on it (tests use this to
  // show that the server ignores such streams).
  bool sendOnUniStream(const std::string& data);

  // Engine internals used by QuicStream and the owner.
  void scheduleWrite();
  // The UDP port takes sends again after refusing one.
  void resumeSend();
  void streamHasData(QuicStream& s);
  void extendCredit(int64_t streamId, size_t n, bool streamToo);
  void stopReading(int64_t streamId);

  // For tests and diagnostics: streams ngtcp2 still counts as open, and
  // received bytes handed to listeners whose credit has not come back yet.
  size_t openStreams() const { return streams_.size(); }
  int64_t creditHeld() const { return creditHeld_; }
  // What to look at when a transfer stops: one line on the transport (RTT,
  // window, bytes in flight, probe timeouts, timers, flow control, what
  // waits to be written) and one per stream that holds bytes not yet sent
  // or acknowledged. Engine thread.
  std::string describe() const;
  // The peer's address on the connection's current path.
  platform::SockAddr peerAddress() const;

 private:
  struct Batch;  // packets of one path waiting to go out in one send
  struct Pass;   // one run of writePackets

  QuicConnection(asio::io_context& io, ConnectionOwner& owner, std::shared_ptr<UdpPort> port,
                 const EngineSettings& es);
  Error setupTls(std::unique_ptr<tls::Session> session);
  void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  std::shared_ptr<QuicStream> stream(int64_t id);

  // ngtcp2's callbacks (through ConnCallbacks), one member each.
  int onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  void onHandshakeDone();
  void onStreamOpen(int64_t id);
  void onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  void onStreamAcked(int64_t id, uint64_t offset, uint64_t len);
  void onStreamClose(int64_t id);
  void onStreamReset(int64_t id);
  void onStreamWindow(int64_t id);
  friend struct ConnCallbacks;

  // The write path: packets until the pacing budget, the data or the socket
  // runs out, gathered into GSO batches per path.
  void writePackets();
  size_t packetBudget(size_t maxUdp) const;
  ngtcp2_ssize writeOnePacket(Pass& pass, uint8_t* out, ngtcp2_path* path, ngtcp2_pkt_info* pi);
  std::shared_ptr<QuicStream> nextStreamToSend(const Pass& pass);
  void dropFromSendQueue();
  void rotateSendQueue();
  void onStreamBlocked(Pass& pass);
  bool addToBatch(Batch& batch, const ngtcp2_path& path, uint8_t ecn, size_t len, size_t maxUdp);
  bool flushBatch(Batch& batch);
  bool send(const uint8_t* data, size_t len, size_t segment, const ngtcp2_path& path, uint8_t ecn);

  void updateTimer();
  void onTimer();
  // Coming back after an outage: the keep-alive while backed off, and a
  // probe at once when the peer is heard again (outage_recovery.h).
  void adjustKeepAlive();
  void probeIfPeerReturned(const ngtcp2_conn_stat& before, const ngtcp2_path& path, ngtcp2_tstamp heardAt);
  // Small writes sent twice (redundant_send.h): the decision after a write,
  // and the copies when due.
  void repeatSmallWrite(const Pass& pass, bool stoppedEarly);
  void armCopyTimer(ngtcp2_tstamp due);
  void sendCopies();
  void failWith(int liberr);
  void terminate(const std::string& reason);
  void sendClose(const ngtcp2_connection_close_error& ccerr);

  static const ngtcp2_callbacks& serverCallbacks();
  static const ngtcp2_callbacks& clientCallbacks();

  asio::io_context& io_;
  ConnectionOwner& owner_;
  std::shared_ptr<UdpPort> port_;
  EngineSettings es_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<tls::Session> tls_;
  bool server_ = false;
  asio::steady_timer timer_;
  uint64_t armedExpiry_ = UINT64_MAX;  // valid while timerArmed_
  bool timerArmed_ = false;
  bool expiryPosted_ = false;
  bool writeScheduled_ = false;
  bool handshakeDone_ = false;
  bool closed_ = false;
  bool outageKeepAlive_ = false;  // the keep-alive runs at outageProbeMs
  ngtcp2_tstamp readTs_ = 0;      // time of the packet being read
  ngtcp2_tstamp lastPeerData_ = 0;  // when the peer's stream data last arrived
  ngtcp2_tstamp lastOutageProbe_ = 0;
  uint64_t outageProbes_ = 0;  // probes fired early because the peer was heard again
  RedundantSend redundancy_;
  asio::steady_timer copyTimer_;
  ngtcp2_tstamp copyTimerAt_ = 0;  // 0: not armed
  int64_t creditHeld_ = 0;  // signed: a byte credited twice shows as well
  std::string closeReason_;

  std::unordered_map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::vector<std::shared_ptr<QuicStream>> earlyStreams_;  // opened before the handshake completed
  // Streams with something to send, in turn (small ones first, see
  // send_order.h); those waiting for the peer's
  // MAX_STREAM_DATA sit out until it comes.
  std::deque<int64_t> sendQueue_;
  SendOrder sendOrder_;
  InflightCap inflightCap_;
  std::unordered_set<int64_t> queued_;
  std::unordered_set<int64_t> flowBlocked_;

  // A batch the socket refused, kept until it is writable again.
  std::vector<uint8_t> pending_;
  size_t pendingSegment_ = 0;
  uint8_t pendingEcn_ = 0;
  platform::SockAddr pendingRemote_, pendingLocal_;
  bool waitingWritable_ = false;
  bool pathFailPosted_ = false;
};

}  // namespace velorift
