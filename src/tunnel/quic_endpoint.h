#pragma once
// The server endpoint of one run: the UDP port, the connection-ID map and
// the engine thread that alone touches them, every connection, stream
// session and relayed TCP socket of the run.
#include <asio.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"
#include "tunnel/certificate.h"
#include "tunnel/engine_snapshot.h"
#include "tunnel/engine_thread.h"
#include "tunnel/quic_connection.h"
#include "tunnel/retry_gate.h"
#include "tunnel/run_context.h"
#include "tunnel/stream_session.h"
#include "tunnel/tcp_listener.h"
#include "tunnel/udp_port.h"

namespace velorift {

class QuicServer : public ConnectionOwner, public UdpReceiver {
 public:
  // `run` outlives the server (and so its engine thread).
  QuicServer(const TunnelConfig& cfg, RunContext& run, const EngineSettings& es);
  ~QuicServer() override;

  // Builds the TLS settings and binds the socket (on the caller's thread, so
  // a busy port is reported by Start). The TCP path's listener on the same
  // port number is opened too; its failure does not fail the run
  // (tcpOpenError()).
  Error open(const TlsCertificate& cert);
  // Why the TCP path could not listen (empty when it does).
  const Error& tcpOpenError() const { return tcpError_; }
  // Starts the engine thread: the run's accept loop.
  void start();
  // Marks the run as no longer wanted, closes every connection and the
  // socket; returns once the port is free. Sessions wind down afterwards on
  // the engine thread.
  void stop();
  // True once the engine thread has nothing left to do.
  bool finished() const { return engine_.finished(); }
  // Taken on the engine thread; empty once the engine has finished.
  std::optional<EngineSnapshot> snapshot();
  // The sessions relaying now (empty once the engine has finished).
  std::vector<SessionInfo> sessions();
  void join() { engine_.join(); }

  // ConnectionOwner
  void addConnectionId(const ngtcp2_cid& cid, QuicConnection& conn) override;
  void removeConnectionId(const ngtcp2_cid& cid) override;
  void onHandshakeCompleted(QuicConnection& conn) override;
  void onRemoteStream(QuicConnection& conn, const std::shared_ptr<QuicStream>& stream) override;
  void onConnectionClosed(QuicConnection& conn) override;

  // UdpReceiver
  void onDatagram(const platform::UdpDatagram& d) override;
  bool onReceiveFailed(const std::string& why) override;
  bool readsMayGather() const override;

 private:
  void dispatch(const platform::UdpDatagram& d);
  bool admitInitial(const ngtcp2_pkt_hd& hd, const platform::UdpDatagram& d, std::optional<ngtcp2_cid>& odcid);
  void queueInitial(const std::string& dcid, const platform::UdpDatagram& d, const std::optional<ngtcp2_cid>& odcid);
  void acceptNext();
  size_t halfOpen() const { return halfOpenAccepted_ + initials_.size(); }
  void sendStatelessReset(const uint8_t* dcid, size_t dcidlen, const platform::UdpDatagram& d);
  void sendStatelessAnswer(const uint8_t* out, size_t n, const platform::UdpDatagram& d);
  bool recentlyRetired(const std::string& cid) const;
  void watchTraffic();
  void shutdown();

  RunContext& run_;
  // Declared first, destroyed last: its thread is joined before the members
  // its handlers use go.
  EngineThread engine_;
  std::shared_ptr<SessionContext> sessions_;
  std::shared_ptr<tls::ServerContext> tlsCtx_;
  EngineSettings settings_;
  std::shared_ptr<UdpPort> port_;
  TcpListener tcp_;  // the TCP path beside the UDP port
  Error tcpError_;
  bool accepting_ = true;
  bool closing_ = false;
  // Once a burst of traffic is over, the memory its buffers took goes back.
  asio::steady_timer trafficTimer_;
  int64_t lastBytes_ = 0;
  bool moving_ = false;
  static constexpr int kMaxResetsPerSecond = 100;
  std::chrono::steady_clock::time_point resetWindowStart_{};
  int resetsInWindow_ = 0;
  // Connection IDs a live connection's client retired, and when.
  static constexpr std::chrono::seconds kRetiredGrace{10};
  std::map<std::string, std::chrono::steady_clock::time_point> retired_;

  std::map<std::string, std::shared_ptr<QuicConnection>> byCid_;
  std::set<std::shared_ptr<QuicConnection>> conns_;
  size_t halfOpenAccepted_ = 0;  // in conns_, handshake not complete

  // Past settings_.retryThreshold half-open connections, new clients prove
  // their address first (retry_gate.h).
  RetryGate retryGate_;
  uint64_t retriesSent_ = 0;
  uint64_t tokensRefused_ = 0;

  // First packets of new connections, by the client's chosen ID, waiting
  // for their turn (see queueInitial).
  struct OwnedDatagram {
    std::vector<uint8_t> bytes;
    platform::SockAddr remote, local;
    uint8_t ecn = 0;
  };
  static constexpr size_t kMaxPendingInitials = 256;
  static constexpr size_t kMaxDatagramsPerInitial = 8;
  struct PendingInitial {
    std::vector<OwnedDatagram> datagrams;
    std::optional<ngtcp2_cid> retryOdcid;  // set when a valid Retry token came with it
  };
  std::unordered_map<std::string, PendingInitial> initials_;
  std::deque<std::string> initialOrder_;
  bool acceptPosted_ = false;
};

}  // namespace velorift
