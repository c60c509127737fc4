#pragma once
// The TCP path of one run: a TLS 1.3 listener on the tunnel's port number
// beside the QUIC listener, with the run's certificate and ALPN. Each
// connection carries exactly one session, handed to the same stream handler
// as a QUIC stream (handleStream), so preamble, reply byte, deadlines,
// refusal brake, log lines and counters are the same on both paths.
//
// Bounded against bad input: a handshake has the engine's handshake limit;
// past kMaxHandshakes connections in their handshake, or kMaxConnections in
// all, a new connection is closed as soon as it is accepted. Runs on the
// engine thread of its run, like the QUIC endpoint.
#include <asio.hpp>

#include <chrono>
#include <memory>
#include <unordered_map>

#include "common/error.h"
#include "tunnel/run_context.h"
#include "tunnel/stream_session.h"
#include "tunnel/tls/tls_backend.h"
#include "tunnel/tls_tcp_stream.h"

namespace velorift {

class TcpListener {
 public:
  static constexpr size_t kMaxHandshakes = 128;
  static constexpr size_t kMaxConnections = 512;

  TcpListener(asio::io_context& io, RunContext& run, std::shared_ptr<SessionContext> sessions,
              std::chrono::milliseconds handshakeLimit);
  ~TcpListener();

  // Binds and listens on the caller's thread, so a busy port is known at
  // once.
  Error open(uint16_t port, std::shared_ptr<tls::ServerContext> tls);
  bool isOpen() const { return open_; }
  // Engine thread (or before it runs): starts accepting.
  void start();
  // Engine thread: closes the listener and every connection.
  void stop();

  size_t connections() const { return live_.size(); }
  size_t handshakes() const { return handshakes_; }

 private:
  void acceptNext();
  void onAccepted(const asio::error_code& ec, asio::ip::tcp::socket socket);

  RunContext& run_;
  std::shared_ptr<SessionContext> sessions_;
  std::chrono::milliseconds handshakeLimit_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::shared_ptr<tls::ServerContext> tls_;
  bool open_ = false;
  bool stopped_ = false;
  bool failureLogged_ = false;
  size_t handshakes_ = 0;
  std::unordered_map<TlsTcpStream*, std::shared_ptr<TlsTcpStream>> live_;
};

}  // namespace velorift
