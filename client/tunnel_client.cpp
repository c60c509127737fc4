#include "client/tunnel_client.h"

#include <cstring>
#include <future>
#include <vector>

#include "tunnel/certificate.h"
#include "tunnel/preamble.h"

namespace velorift::client {

bool parseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& err) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    err = "expected HOST:PORT, got \"" + text + "\"";
    return false;
  }
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') {
      err = "bad IPv6 address in \"" + text + "\"";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    err = "IPv6 addresses need brackets: [" + host + "]:PORT";
    return false;
  }
  const std::string p = text.substr(colon + 1);
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stoi(p) < 1 ||
      std::stoi(p) > 65535) {
    err = "bad port \"" + p + "\" (1-65535)";
    return false;
  }
  port = static_cast<uint16_t>(std::stoi(p));
  return true;
}

// One accepted TCP connection carried over one stream: preamble out, reply
// byte in, then the two relays with the same credit and back-pressure rules
// as the server's.
class ForwardSession : public StreamListener, public std::enable_shared_from_this<ForwardSession> {
 public:
  ForwardSession(TunnelClient& owner, asio::ip::tcp::socket tcp) : owner_(owner), tcp_(std::move(tcp)) {}

  void attach(std::shared_ptr<QuicStream> stream) {
    self_ = shared_from_this();
    stream_ = std::move(stream);
    stream_->setListener(weak_from_this());
    std::string pre = buildPreamble(owner_.opts_.key);
    stream_->write(reinterpret_cast<const uint8_t*>(pre.data()), pre.size());
    // The payload may follow the preamble at once; the server keeps it.
    readTcp();
  }
  void abandon() {
    asio::error_code ignored;
    tcp_.close(ignored);
  }

  void onStreamData(const uint8_t* data, size_t len, bool fin) override {
    size_t skip = 0;
    if (!replied_ && len > 0) {
      replied_ = true;
      stream_->consumed(1);
      skip = 1;
      if (data[0] != kReplyAccepted) {
        owner_.log(data[0] == kReplyRefused ? "key refused by server (0xFF)"
                                            : "unexpected reply byte from server");
        refused_ = true;
        stream_->discarded(len - 1);
        closeAll();
        return;
      }
    }
    if (refused_ || tcpDone_) {
      stream_->discarded(len - skip);
      return;
    }
    pending_.insert(pending_.end(), data + skip, data + len);
    if (fin) {
      streamEnded_ = true;
      if (!replied_) owner_.log("server ended the stream without a reply byte");
    }
    writeTcp();
  }
  void onStreamAbort() override {
    streamEnded_ = true;
    closeAll();
  }
  void onStreamWritable() override {
    if (paused_) {
      paused_ = false;
      readTcp();
    }
  }

 private:
  void writeTcp() {
    if (writing_ || tcpDone_) return;
    if (pending_.empty()) {
      if (streamEnded_) closeAll();
      return;
    }
    inflight_.swap(pending_);
    pending_.clear();
    writing_ = true;
    asio::async_write(tcp_, asio::buffer(inflight_), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      self->writing_ = false;
      if (ec) {
        self->stream_->discarded(self->inflight_.size());
        self->inflight_.clear();
        self->closeAll();
        return;
      }
      self->stream_->consumed(n);
      self->inflight_.clear();
      self->writeTcp();
    });
  }
  void readTcp() {
    if (reading_ || tcpDone_) return;
    auto chunk = std::make_shared<Chunk>();
    chunk->data = std::make_unique<uint8_t[]>(32768);
    reading_ = true;
    tcp_.async_read_some(asio::buffer(chunk->data.get(), 32768),
                         [self = shared_from_this(), chunk](const asio::error_code& ec, size_t n) {
                           self->reading_ = false;
                           chunk->len = n;
                           if (n > 0 && n < 16384) {
                             auto exact = std::make_unique<uint8_t[]>(n);
                             std::memcpy(exact.get(), chunk->data.get(), n);
                             chunk->data = std::move(exact);
                           }
                           if (n > 0 && !self->stream_->write(std::move(*chunk))) {
                             self->closeAll();
                             return;
                           }
                           if (ec) {
                             // The local application closed: pass the end on.
                             self->stream_->finish();
                             return;
                           }
                           if (self->stream_->sendQueueFull()) {
                             self->paused_ = true;
                             return;
                           }
                           self->readTcp();
                         });
  }
  void closeAll() {
    if (tcpDone_) return;
    tcpDone_ = true;
    asio::error_code ignored;
    tcp_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp_.close(ignored);
    if (!streamEnded_) stream_->stopReading();  // nobody left to read it
    // A write still in flight returns its credit in its handler.
    stream_->discarded(pending_.size());
    pending_.clear();
    stream_->finish();
    self_.reset();
  }

  TunnelClient& owner_;
  asio::ip::tcp::socket tcp_;
  std::shared_ptr<QuicStream> stream_;
  std::shared_ptr<ForwardSession> self_;
  std::vector<uint8_t> pending_, inflight_;
  bool replied_ = false, refused_ = false, streamEnded_ = false;
  bool writing_ = false, reading_ = false, paused_ = false, tcpDone_ = false;
};

// One QUIC connection of the client with its own UDP socket. A lost
// connection's socket goes with it, so a reconnect starts from a fresh
// local port and no stray packet of the old connection reaches the new one.
class ClientLink : public ConnectionOwner, public std::enable_shared_from_this<ClientLink> {
 public:
  ClientLink(TunnelClient& owner, asio::io_context& io) : owner_(owner), io_(io), socket_(io) {}

  Error start(const platform::SockAddr& remote, const std::shared_ptr<tls::ClientContext>& ctx,
              const std::string& alpn, const EngineSettings& es, const ngtcp2_transport_params* earlyParams) {
    std::string why;
    fd_ = platform::openUdpClientSocket(remote, local_, why);
    if (fd_ == platform::kInvalidSocket) return "cannot reach " + remote.toString() + ": " + why;
    asio::error_code ec;
    socket_.assign(remote.isIPv6() ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                   static_cast<asio::ip::udp::socket::native_handle_type>(fd_), ec);
    if (ec) {
      platform::closeUdpSocket(fd_);
      fd_ = platform::kInvalidSocket;
      return ec.message();
    }
    Error err;
    conn_ = QuicConnection::connectClient(io_, *this, ctx, alpn, local_, remote, es, err, earlyParams);
    if (!conn_) {
      closeSocket();
      return err;
    }
    waitReadable();
    return std::nullopt;
  }

  // Usable for streams: handshake done and not closed.
  bool up() const { return conn_ && conn_->handshakeCompleted() && !conn_->isClosed(); }
  QuicConnection* conn() const { return conn_.get(); }
  void close() {
    if (conn_) conn_->close(0);
  }
  void closeSocket() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  // ConnectionOwner (engine thread)
  void addConnectionId(const ngtcp2_cid&, QuicConnection&) override {}
  void removeConnectionId(const ngtcp2_cid&) override {}
  void onHandshakeCompleted(QuicConnection&) override { owner_.onLinkUp(*this); }
  void onRemoteStream(QuicConnection&, const std::shared_ptr<QuicStream>&) override {}
  void onStreamCredit(QuicConnection&) override { owner_.openPending(); }
  void onConnectionClosed(QuicConnection& conn) override { owner_.onLinkDown(*this, conn.closeReason()); }
  platform::UdpSendResult sendDatagrams(const platform::SockAddr& remote, const platform::SockAddr*, uint8_t ecn,
                                        const uint8_t* data, size_t len, size_t segment, size_t& sent) override {
    if (!socket_.is_open()) {
      sent = len;
      return platform::UdpSendResult::Failed;
    }
    return platform::udpSendSegments(fd_, remote, nullptr, ecn, data, len, segment, sent);
  }
  void waitWritable(QuicConnection& conn) override {
    socket_.async_wait(asio::socket_base::wait_write, [c = conn.shared_from_this()](const asio::error_code& ec) {
      if (!ec) c->resumeSend();
    });
  }

 private:
  void waitReadable() {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->onReadable();
    });
  }
  void onReadable() {
    for (int round = 0; round < 8; ++round) {
      int n = platform::udpReceiveBatch(fd_, batch_, local_);
      if (n < 0) {
        // The socket itself failed: this connection cannot go on.
        if (conn_ && !conn_->isClosed()) conn_->abandon("socket failed: " + platform::lastSocketError());
        return;
      }
      for (int i = 0; i < n && conn_ && !conn_->isClosed(); ++i) conn_->onDatagram(batch_.datagrams[i]);
      if (static_cast<size_t>(n) < platform::UdpRecvBatch::kMaxDatagrams) {
        if (socket_.is_open() && conn_ && !conn_->isClosed()) waitReadable();
        return;
      }
    }
    // Not drained: continue from the queue (the socket is watched
    // edge-triggered, so no readiness comes for datagrams already waiting).
    if (socket_.is_open() && conn_ && !conn_->isClosed()) {
      asio::post(io_, [self = shared_from_this()] {
        if (self->socket_.is_open() && self->conn_ && !self->conn_->isClosed()) self->onReadable();
      });
    }
  }

  TunnelClient& owner_;
  asio::io_context& io_;
  asio::ip::udp::socket socket_;
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  platform::SockAddr local_;
  platform::UdpRecvBatch batch_;
  std::shared_ptr<QuicConnection> conn_;
};

TunnelClient::TunnelClient() : work_(asio::make_work_guard(io_)), acceptor_(io_) {}

TunnelClient::~TunnelClient() { Close(); }

template <typename Fn>
auto TunnelClient::runOnEngine(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  asio::post(io_, [&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return f.get();
}

Error TunnelClient::Connect(const ClientOptions& opts) {
  opts_ = opts;
  if (opts_.key.size() > kMaxKeyLength) return std::string("key longer than 256 bytes cannot be presented");
  std::string why;
  if (!platform::resolveAddress(opts_.host, opts_.port, remote_, why)) {
    return "bad server address \"" + opts_.host + "\": " + why;
  }
  Error err;
  tlsCtx_ = tls::makeClientContext(opts_.pinSha256, err);
  if (!tlsCtx_) return err;
  if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
  if (Error e = runOnEngine([this] { return startLink(); })) return e;

  std::unique_lock<std::mutex> lock(mu_);
  bool done = cv_.wait_for(lock, opts_.connectTimeout + std::chrono::seconds(1),
                           [this] { return handshakeDone_ || closed_; });
  if (handshakeDone_ && !closed_) return std::nullopt;
  std::string reason = closed_ ? closeReason_ : std::string("no answer from the server");
  lock.unlock();
  if (!done) runOnEngine([this] {
    if (link_) link_->close();
  });
  return "cannot connect to " + remote_.toString() + ": " + reason;
}

std::string TunnelClient::ServerFingerprint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fingerprint_;
}

int TunnelClient::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

int TunnelClient::EarlyDataHandshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return earlyDataHandshakes_;
}

Error TunnelClient::Reconnect() {
  runOnEngine([this] {
    if (link_) link_->close();  // its sessions end with it
  });
  if (Error e = runOnEngine([this] { return startLink(); })) return e;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, opts_.connectTimeout + std::chrono::seconds(1), [this] { return handshakeDone_ || closed_; });
  if (handshakeDone_ && !closed_) return std::nullopt;
  return "cannot connect to " + remote_.toString() + ": " +
         (closed_ ? closeReason_ : std::string("no answer from the server"));
}

bool TunnelClient::Connected(std::string* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reason) *reason = closeReason_;
  return handshakeDone_ && !closed_;
}

bool TunnelClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

Error TunnelClient::startLink() {
  EngineSettings es = defaultEngineSettings();
  es.handshakeTimeoutMs = static_cast<uint64_t>(opts_.connectTimeout.count());
  auto link = std::make_shared<ClientLink>(*this, io_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    handshakeDone_ = false;
    closed_ = false;
  }
  link_ = link;
  if (Error err = link->start(remote_, tlsCtx_, opts_.alpn, es, earlyParams_ ? &*earlyParams_ : nullptr)) {
    link_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closeReason_ = *err;
    cv_.notify_all();
    return err;
  }
  return std::nullopt;
}

void TunnelClient::onLinkUp(ClientLink& link) {
  if (&link != link_.get()) return;
  std::string fp = certificateFingerprintSha256(link.conn()->peerCertificateDer());
  if (connectedFn_) connectedFn_(fp);
  // Kept for the next connection's 0-RTT; only the fields ngtcp2 reads for
  // that are meaningful, and the one pointer (into this connection) goes.
  if (const ngtcp2_transport_params* p = link.conn()->remoteTransportParams()) {
    earlyParams_ = *p;
    earlyParams_->version_info_present = 0;
    earlyParams_->version_info = {};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    fingerprint_ = fp;
    handshakeDone_ = true;
    ++handshakes_;
    if (link.conn()->earlyDataAccepted()) ++earlyDataHandshakes_;
    cv_.notify_all();
  }
  openPending();
}

void TunnelClient::onLinkDown(ClientLink& link, const std::string& reason) {
  if (&link != link_.get()) return;
  const bool wasUp = link.conn() && link.conn()->handshakeCompleted();
  auto gone = std::move(link_);
  link_.reset();
  if (!shuttingDown_) {
    if (wasUp) {
      log("connection to server lost: " + reason + " (reconnecting on the next local connection)");
    } else if (!waitingForStream_.empty()) {
      log("cannot connect to " + remote_.toString() + ": " + reason + "; closed " +
          std::to_string(waitingForStream_.size()) + " waiting local connection(s)");
    }
  }
  // Sessions that already had a stream end with it; the waiting ones end here.
  abandonWaiting();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closeReason_ = reason;
    cv_.notify_all();
  }
  // The socket goes once this call (made from inside the connection) is over.
  asio::post(io_, [gone] { gone->closeSocket(); });
}

void TunnelClient::abandonWaiting() {
  auto waiting = std::move(waitingForStream_);
  waitingForStream_.clear();
  for (auto& s : waiting) s->abandon();
}

void TunnelClient::openPending() {
  while (!waitingForStream_.empty() && link_ && link_->up()) {
    auto stream = link_->conn()->openStream();
    if (!stream) return;  // wait for more stream credit
    auto s = *waitingForStream_.begin();
    waitingForStream_.erase(waitingForStream_.begin());
    s->attach(stream);
  }
}

namespace {

// Opens `acceptor` listening on host:port; on failure it is left closed.
Error openListener(asio::ip::tcp::acceptor& acceptor, const std::string& host, uint16_t port) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return "bad listen address \"" + host + "\": " + ec.message();
  asio::ip::tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return std::nullopt;
  // The reason is taken before the close, which would overwrite it.
  std::string why = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
  asio::error_code ignored;
  acceptor.close(ignored);
  return why;
}

}  // namespace

Error checkListenAddress(const std::string& host, uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  return openListener(probe, host, port);  // closed again when it goes
}

Error TunnelClient::Listen(const std::string& host, uint16_t port, uint16_t* bound) {
  return runOnEngine([&]() -> Error {
    if (Error err = openListener(acceptor_, host, port)) return err;
    if (bound) *bound = acceptor_.local_endpoint().port();
    accept();
    return std::nullopt;
  });
}

void TunnelClient::accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      asio::error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      waitingForStream_.insert(std::make_shared<ForwardSession>(*this, std::move(sock)));
      if (link_) {
        openPending();  // waits for the handshake when one is under way
      } else if (Error err = startLink()) {
        log("cannot connect to " + remote_.toString() + ": " + *err + "; local connection closed");
        abandonWaiting();
      }
    }
    accept();
  });
}

std::shared_ptr<RawStream> TunnelClient::OpenRawStream() {
  return runOnEngine([this]() -> std::shared_ptr<RawStream> {
    if (!link_ || !link_->up()) return nullptr;
    auto s = link_->conn()->openStream();
    if (!s) return nullptr;
    auto raw = std::make_shared<RawStream>(io_, s);
    s->setListener(raw);
    return raw;
  });
}

bool TunnelClient::SendUniStream(const std::string& data) {
  return runOnEngine([&] { return link_ && link_->up() && link_->conn()->sendOnUniStream(data); });
}

EngineSnapshot TunnelClient::EngineState() {
  return runOnEngine([this] {
    EngineSnapshot snap;
    if (link_ && link_->conn() && !link_->conn()->isClosed()) {
      snap.connections = 1;
      snap.openStreams = link_->conn()->openStreams();
      snap.creditHeld = link_->conn()->creditHeld();
      snap.detail = link_->conn()->describe();
    }
    return snap;
  });
}

void TunnelClient::Close() {
  if (!thread_.joinable()) return;
  runOnEngine([this] { shutdownEngine(); });
  thread_.join();
}

void TunnelClient::shutdownEngine() {
  shuttingDown_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  abandonWaiting();
  if (auto link = link_) {
    link->close();  // CONNECTION_CLOSE while the socket is still there
    link->closeSocket();
  }
  link_.reset();
  io_.stop();
}

bool RawStream::Write(const std::string& data) {
  std::promise<bool> p;
  auto f = p.get_future();
  asio::post(io_, [&] { p.set_value(stream_->write(reinterpret_cast<const uint8_t*>(data.data()), data.size())); });
  return f.get();
}

void RawStream::Finish() {
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(io_, [&] {
    stream_->finish();
    p.set_value();
  });
  f.get();
}

std::string RawStream::Read(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n || ended_; });
  return received_;
}

bool RawStream::WaitEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool RawStream::Aborted() {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

void RawStream::onStreamData(const uint8_t* data, size_t len, bool fin) {
  stream_->consumed(len);
  std::lock_guard<std::mutex> lock(mu_);
  received_.append(reinterpret_cast<const char*>(data), len);
  if (fin) ended_ = true;
  cv_.notify_all();
}

void RawStream::onStreamAbort() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  aborted_ = true;
  cv_.notify_all();
}

}  // namespace velorift::client
