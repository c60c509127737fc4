#pragma once
// One QUIC connection on the engine thread, in the shape of ngtcp2's own
// example handler: it owns the ngtcp2_conn, its TLS session, its expiry
// timer and its streams, and forwards ngtcp2's callbacks. What it decides
// beyond that lives in files of its own: the stream scheduler (which stream
// sends next), outage recovery, the copies of small writes and the parity
// of larger ones (sent by CopySender, rebuilt by ParityRepair), the UDP port
// (what a full socket refused), when the timer is re-armed (expiry_timer.h),
// what the engine settings mean to ngtcp2 (connection_settings.h) and how
// an error ends the connection (connection_end.h). Shared by the server
// endpoint and the companion client; the owner supplies the port and the
// connection-ID routing.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"
#include "tunnel/copy_sender.h"
#include "tunnel/engine_settings.h"
#include "tunnel/expiry_timer.h"
#include "tunnel/outage_recovery.h"
#include "tunnel/packet_tally.h"
#include "tunnel/parity_repair.h"
#include "tunnel/quic_stream.h"
#include "tunnel/quic_types.h"
#include "tunnel/stream_scheduler.h"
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

class QuicConnection : public StreamHost, public PortWriter, public std::enable_shared_from_this<QuicConnection> {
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
  ~QuicConnection() override;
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

  // For tests and diagnostics: streams ngtcp2 still counts as open, and
  // received bytes handed to listeners whose credit has not come back yet.
  size_t openStreams() const { return streams_.size(); }
  // The path's minimum round trip so far, ns (UINT64_MAX: none yet).
  uint64_t minRtt() const;
  int64_t creditHeld() const { return creditHeld_; }
  // What to look at when a transfer stops: one line on the transport (RTT,
  // window, bytes in flight, probe timeouts, timers, flow control, what
  // waits to be written) and one per stream that holds bytes not yet sent
  // or acknowledged. Engine thread.
  std::string describe() const;
  // The peer's address on the connection's current path.
  platform::SockAddr peerAddress() const;

  // StreamHost
  void streamHasData(QuicStream& s) override;
  void extendCredit(int64_t streamId, size_t n, bool streamToo) override;
  void stopReading(int64_t streamId) override;
  std::string peerName() const override { return peerAddress().toString(); }
  PathStats pathStats() const override;
  const SendBacklog& sendBacklog() const override { return backlog_; }
  // PortWriter: the port took the batch it kept; write again.
  void onPortWritable() override { scheduleWrite(); }

 private:
  QuicConnection(asio::io_context& io, ConnectionOwner& owner, std::shared_ptr<UdpPort> port,
                 const EngineSettings& es);
  void setupTls(std::unique_ptr<tls::Session> session);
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

  // A datagram for ngtcp2, as it arrived or rebuilt from parity.
  void readDatagram(const platform::UdpDatagram& d);
  // The write path: packets until the pacing budget, the data or the socket
  // runs out, gathered into GSO batches per path.
  void scheduleWrite();
  void writePackets();
  size_t packetBudget(size_t maxUdp) const;
  ngtcp2_ssize writeOnePacket(uint8_t* out, size_t maxUdp, ngtcp2_tstamp ts, ngtcp2_path* path,
                              ngtcp2_pkt_info* pi, bool& streamData);
  void endWrite(ngtcp2_tstamp ts, size_t streamPackets, bool stoppedEarly);
  void countLosses(QuicStream& s);
  void localPathFailed();

  void updateTimer();
  void onTimer();
  size_t ptoCount() const;
  void failWith(int liberr);
  void terminate(const std::string& reason);
  bool server() const { return ngtcp2_conn_is_server(conn_) != 0; }

  static const ngtcp2_callbacks& serverCallbacks();
  static const ngtcp2_callbacks& clientCallbacks();

  asio::io_context& io_;
  ConnectionOwner& owner_;
  std::shared_ptr<UdpPort> port_;
  const ngtcp2_cc_algo ccAlgo_;  // for the state report
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<tls::Session> tls_;
  bool handshakeDone_ = false;
  bool closed_ = false;
  std::string closeReason_;
  PacketTally packets_;  // from ngtcp2's qlog events
  int64_t creditHeld_ = 0;  // signed: a byte credited twice shows as well

  // The expiry timer, the posted write and the posted path-failure report.
  ExpiryTimer expiry_;
  bool writeScheduled_ = false;
  bool pathFailPosted_ = false;

  StreamMap streams_;
  std::vector<std::shared_ptr<QuicStream>> earlyStreams_;  // opened before the handshake completed
  StreamScheduler scheduler_{streams_};
  SendBacklog backlog_;
  OutageRecovery outage_;
  CopySender copies_;
  ParityRepair repair_;
};

}  // namespace velorift
