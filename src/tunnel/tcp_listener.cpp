/*
 * Accepts TCP connections, runs the server side of a TLS handshake on each and hands the finished
 * stream to handleStream. start() begins a chain of accepts in which each completion queues the
 * next, at once or after a short pause on error. live_ holds a stream from its accept until its
 * closed callback, and handshakes_ counts those still in the handshake, so both limits can be
 * checked before a TLS session is made. stop() ends the chain for good, since stopped_ is never
 * reset.
 */
#include "tunnel/tcp_listener.h"

#include <vector>

#include "platform/udp.h"

namespace velorift {

TcpListener::TcpListener(asio::io_context& io, RunContext& run, std::shared_ptr<SessionContext> sessions,
                         std::chrono::milliseconds handshakeLimit)
    : run_(run), sessions_(std::move(sessions)), handshakeLimit_(handshakeLimit), acceptor_(io), retryTimer_(io) {}

TcpListener::~TcpListener() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

Error TcpListener::open(uint16_t port, std::shared_ptr<tls::ServerContext> tls) {
  std::string why;
  platform::NativeSocket fd = platform::openTcpServerSocket(port, why);
  if (fd == platform::kInvalidSocket) return why;
  asio::error_code ec;
  // Only a successful assign gives the descriptor to acceptor_, so the failure path has to close
  // it by hand.
  acceptor_.assign(asio::ip::tcp::v6(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(fd), ec);
  if (ec) {
    platform::closeTcpSocket(fd);
    return ec.message();
  }
  tls_ = std::move(tls);
  open_ = true;
  return std::nullopt;
}

void TcpListener::start() {
  if (open_) acceptNext();
}

void TcpListener::acceptNext() {
  if (stopped_) return;
  // The handler holds a bare this, so the listener has to outlive its pending accept.
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    onAccepted(ec, std::move(socket));
  });
}

void TcpListener::onAccepted(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or a connection gone before it was taken: try
    // again shortly rather than spin or give up on the path.
    if (!failureLogged_ && ec != asio::error::connection_aborted && run_.wanted()) {
      failureLogged_ = true;
      run_.log("[!] 接收 TLS/TCP 连接异常: " + ec.message());
    }
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    retryTimer_.async_wait([this](const asio::error_code& e) {
      if (!e) acceptNext();
    });
    return;
  }
  Error err;
  std::unique_ptr<tls::TlsStream> tls;
  if (handshakes_ < kMaxHandshakes && live_.size() < kMaxConnections) tls = tls::newServerTlsStream(tls_, err);
  if (!tls) {
    asio::error_code ignored;
    socket.close(ignored);
    acceptNext();
    return;
  }
  auto stream = std::make_shared<TlsTcpStream>(std::move(socket), std::move(tls));
  TlsTcpStream* key = stream.get();
  live_.emplace(key, stream);
  ++handshakes_;
  stream->onClosed([this, key] { live_.erase(key); });
  // A failed handshake is the transport's business, as on QUIC: no line.
  stream->startHandshake(handshakeLimit_, [this, weak = std::weak_ptr<TlsTcpStream>(stream)](const std::string& error) {
    // Counted down before the error check, so a failed handshake frees its slot too.
    --handshakes_;
    if (!error.empty()) return;
    if (auto s = weak.lock()) handleStream(s, sessions_);
  });
  acceptNext();
}

void TcpListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);  // releases the port
  retryTimer_.cancel();
  // Closing a stream can run its onClosed callback, which erases from live_, so the loop that
  // closes walks a copy.
  std::vector<std::shared_ptr<TlsTcpStream>> all;
  for (auto& kv : live_) all.push_back(kv.second);
  for (auto& s : all) s->close();
  live_.clear();
}

}  // namespace velorift
