#pragma once
// The server endpoint of one run: the UDP socket, the connection-ID map and
// the engine thread that alone touches them, every connection, stream
// session and relayed TCP socket of the run.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/udp.h"
#include "settings/config.h"
#include "tunnel/certificate.h"
#include "tunnel/engine_snapshot.h"
#include "tunnel/quic_connection.h"
#include "tunnel/stream_session.h"

namespace velorift {

class TunnelManager;

class QuicServer : public ConnectionOwner {
 public:
  QuicServer(TunnelManager& tunnel, const Config& cfg);
  ~QuicServer() override;

  // Builds the TLS settings and binds the socket (on the caller's thread, so
  // a busy port is reported by Start).
  Error open(const TlsCertificate& cert);
  // Starts the engine thread: the run's accept loop.
  void start();
  // Closes every connection and the socket; returns once the port is free.
  // Sessions wind down afterwards on the engine thread.
  void stop();
  // True once the engine thread has nothing left to do.
  bool finished() const { return finished_.load(); }
  // Taken on the engine thread; empty once the engine has finished.
  std::optional<EngineSnapshot> snapshot();
  void join();

  // ConnectionOwner
  void addConnectionId(const ngtcp2_cid& cid, QuicConnection& conn) override;
  void removeConnectionId(const ngtcp2_cid& cid) override;
  void onHandshakeCompleted(QuicConnection&) override {}
  void onRemoteStream(QuicConnection& conn, const std::shared_ptr<QuicStream>& stream) override;
  void onConnectionClosed(QuicConnection& conn) override;
  platform::UdpSendResult sendDatagrams(const platform::SockAddr& remote, const platform::SockAddr* local,
                                        uint8_t ecn, const uint8_t* data, size_t len, size_t segment,
                                        size_t& sent) override;
  void waitWritable(QuicConnection& conn) override;

 private:
  void waitReadable();
  void onReadable();
  void dispatch(const platform::UdpDatagram& d);
  void sendStatelessReset(const uint8_t* dcid, size_t dcidlen, const platform::UdpDatagram& d);
  bool recentlyRetired(const std::string& cid) const;
  void shutdown();

  TunnelManager& tunnel_;
  asio::io_context io_;
  // Keeps the engine alive until shutdown, even if reading stopped early.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<RunContext> run_;
  std::shared_ptr<tls::ServerContext> tlsCtx_;
  EngineSettings settings_;
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  asio::ip::udp::socket socket_;
  asio::steady_timer retryTimer_;  // re-reads after a failure of the socket
  platform::SockAddr boundLocal_;
  platform::UdpRecvBatch batch_;
  bool accepting_ = true;
  bool closing_ = false;
  bool writeWaitArmed_ = false;
  static constexpr int kMaxResetsPerSecond = 100;
  std::chrono::steady_clock::time_point resetWindowStart_{};
  int resetsInWindow_ = 0;
  // Connection IDs a live connection's client retired, and when.
  static constexpr std::chrono::seconds kRetiredGrace{10};
  std::map<std::string, std::chrono::steady_clock::time_point> retired_;

  std::map<std::string, std::shared_ptr<QuicConnection>> byCid_;
  std::set<std::shared_ptr<QuicConnection>> conns_;
  std::set<std::shared_ptr<QuicConnection>> writeWaiters_;

  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace velorift
