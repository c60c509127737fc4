#include "tunnel/quic_endpoint.h"

#include <ngtcp2/ngtcp2.h>

#include "tunnel/tunnel_manager.h"

namespace velorift {

namespace {
// Application error code sent when the tunnel is stopped.
constexpr uint64_t kStopCode = 0;
constexpr size_t kServerCidLen = 18;

std::string cidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }
}  // namespace

QuicServer::QuicServer(TunnelManager& tunnel, const Config& cfg)
    : tunnel_(tunnel),
      work_(asio::make_work_guard(io_)),
      run_(std::make_shared<RunContext>(RunContext{io_, tunnel, cfg})),
      settings_(defaultEngineSettings()),
      socket_(io_),
      retryTimer_(io_) {}

QuicServer::~QuicServer() { join(); }

Error QuicServer::open(const TlsCertificate& cert) {
  Error err;
  tlsCtx_ = tls::makeServerContext(cert, err);
  if (!tlsCtx_) return err;
  const int64_t port = run_->cfg.TunnelPort;
  if (port < 1 || port > 65535) return std::string("port out of range");
  std::string why;
  fd_ = platform::openUdpServerSocket(static_cast<uint16_t>(port), why);
  if (fd_ == platform::kInvalidSocket) return why;
  asio::error_code ec;
  socket_.assign(asio::ip::udp::v6(), static_cast<asio::ip::udp::socket::native_handle_type>(fd_), ec);
  if (ec) {
    platform::closeUdpSocket(fd_);
    fd_ = platform::kInvalidSocket;
    return ec.message();
  }
  boundLocal_ = platform::loopbackAddress(true, static_cast<uint16_t>(port));
  return std::nullopt;
}

void QuicServer::start() {
  waitReadable();
  thread_ = std::thread([this] {
    io_.run();
    finished_.store(true);
  });
}

void QuicServer::stop() {
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(io_, [this, &closed] {
    shutdown();
    closed.set_value();
  });
  done.wait();
}

std::optional<EngineSnapshot> QuicServer::snapshot() {
  if (finished_.load()) return std::nullopt;
  auto p = std::make_shared<std::promise<EngineSnapshot>>();
  auto f = p->get_future();
  asio::post(io_, [this, p] {
    EngineSnapshot snap;
    for (auto& c : conns_) {
      ++snap.connections;
      snap.openStreams += c->openStreams();
      snap.creditHeld += c->creditHeld();
    }
    p->set_value(snap);
  });
  // The engine may finish before it runs the task.
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

void QuicServer::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void QuicServer::shutdown() {
  if (closing_) return;
  closing_ = true;
  accepting_ = false;
  // CONNECTION_CLOSE first, while the socket is still there to carry it.
  auto conns = conns_;
  for (auto& c : conns) c->close(kStopCode);
  conns_.clear();
  byCid_.clear();
  writeWaiters_.clear();
  asio::error_code ignored;
  retryTimer_.cancel();
  socket_.close(ignored);  // releases the port
  work_.reset();           // the thread ends once the sessions have wound down
}

void QuicServer::waitReadable() {
  socket_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
    if (ec || closing_) return;
    onReadable();
  });
}

void QuicServer::onReadable() {
  // Bounded work per turn so timers and TCP relays get their share.
  for (int round = 0; round < 8; ++round) {
    int n = platform::udpReceiveBatch(fd_, batch_, boundLocal_);
    if (n < 0) {
      // Transient errors come back as 0; this is a failure of the socket.
      // No new connections from here on; established ones keep being read,
      // after a pause so a socket that stays in error cannot spin the engine.
      const std::string why = platform::lastSocketError();
      if (accepting_ && tunnel_.IsRunning()) tunnel_.log("[!] 接收 QUIC 连接异常: " + why);
      accepting_ = false;
      retryTimer_.expires_after(std::chrono::milliseconds(50));
      retryTimer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !closing_) waitReadable();
      });
      return;
    }
    for (int i = 0; i < n && !closing_; ++i) dispatch(batch_.datagrams[i]);
    if (static_cast<size_t>(n) < platform::UdpRecvBatch::kMaxDatagrams) {
      if (!closing_) waitReadable();
      return;
    }
  }
  // Not drained. Asio watches the socket edge-triggered, so waiting for
  // readiness would leave these datagrams (ACKs among them) until the next
  // one arrives: continue from the queue, after the handlers already waiting.
  if (!closing_) asio::post(socket_.get_executor(), [this] {
    if (!closing_) onReadable();
  });
}

void QuicServer::dispatch(const platform::UdpDatagram& d) {
  if (d.len == 0) return;  // ngtcp2_pkt_decode_version_cid asserts on an empty datagram
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kServerCidLen);
  if (rv != 0) return;  // unsupported version or garbage: no version negotiation offered
  auto it = byCid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != byCid_.end()) {
    auto conn = it->second;
    conn->onDatagram(d);
    return;
  }
  if ((d.data[0] & 0x80) == 0) {
    // A short-header packet for a connection this run does not know: most
    // likely one of an earlier run of this process. An ID its client retired
    // a moment ago is no sign of that: packets sent before the retirement
    // may still arrive, and a reset would end a live connection.
    if (!recentlyRetired(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen))) {
      sendStatelessReset(vc.dcid, vc.dcidlen, d);
    }
    return;
  }
  if (!accepting_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data, d.len) != 0) return;
  Error err;
  auto conn = QuicConnection::acceptServer(io_, *this, tlsCtx_, hd, d, settings_, err);
  if (!conn) return;
  conns_.insert(conn);
  conn->onDatagram(d);
}

void QuicServer::sendStatelessReset(const uint8_t* dcid, size_t dcidlen, const platform::UdpDatagram& d) {
  // Bounded, so forged packets cannot turn the server into a flood source.
  const auto now = std::chrono::steady_clock::now();
  if (now - resetWindowStart_ >= std::chrono::seconds(1)) {
    resetWindowStart_ = now;
    resetsInWindow_ = 0;
  }
  if (resetsInWindow_ >= kMaxResetsPerSecond) return;
  uint8_t out[64];
  size_t n = writeStatelessReset(dcid, dcidlen, d.len, out, sizeof(out));
  if (n == 0) return;
  ++resetsInWindow_;
  size_t sent = 0;
  sendDatagrams(d.remote, &d.local, 0, out, n, n, sent);
}

void QuicServer::addConnectionId(const ngtcp2_cid& cid, QuicConnection& conn) {
  if (closing_) return;
  byCid_[cidKey(cid)] = conn.shared_from_this();
}

void QuicServer::removeConnectionId(const ngtcp2_cid& cid) {
  const auto now = std::chrono::steady_clock::now();
  // Forget retirements older than the grace period (at most a few per
  // connection, so a scan is cheap).
  for (auto it = retired_.begin(); it != retired_.end();) {
    it = now - it->second > kRetiredGrace ? retired_.erase(it) : std::next(it);
  }
  auto key = cidKey(cid);
  if (byCid_.erase(key) > 0) retired_[key] = now;
}

bool QuicServer::recentlyRetired(const std::string& cid) const {
  auto it = retired_.find(cid);
  return it != retired_.end() && std::chrono::steady_clock::now() - it->second <= kRetiredGrace;
}

void QuicServer::onRemoteStream(QuicConnection&, const std::shared_ptr<QuicStream>& stream) {
  handleStream(stream, run_);
}

void QuicServer::onConnectionClosed(QuicConnection& conn) {
  auto self = conn.shared_from_this();
  for (auto it = byCid_.begin(); it != byCid_.end();) {
    if (it->second == self) {
      it = byCid_.erase(it);
    } else {
      ++it;
    }
  }
  conns_.erase(self);
  writeWaiters_.erase(self);
}

platform::UdpSendResult QuicServer::sendDatagrams(const platform::SockAddr& remote, const platform::SockAddr* local,
                                                  uint8_t ecn, const uint8_t* data, size_t len, size_t segment,
                                                  size_t& sent) {
  if (!socket_.is_open()) {
    sent = len;
    return platform::UdpSendResult::Failed;
  }
  return platform::udpSendSegments(fd_, remote, local, ecn, data, len, segment, sent);
}

void QuicServer::waitWritable(QuicConnection& conn) {
  writeWaiters_.insert(conn.shared_from_this());
  if (writeWaitArmed_ || closing_) return;
  writeWaitArmed_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [this](const asio::error_code& ec) {
    writeWaitArmed_ = false;
    if (ec || closing_) return;
    auto waiters = std::move(writeWaiters_);
    writeWaiters_.clear();
    for (auto& c : waiters) c->resumeSend();
  });
}

}  // namespace velorift
