#include "tunnel/quic_endpoint.h"

#include <ngtcp2/ngtcp2.h>

#include "platform/system.h"
#include "tunnel/parity_datagram.h"
#include "tunnel/stateless_reset.h"

namespace velorift {

namespace {
// Application error code sent when the tunnel is stopped.
constexpr uint64_t kStopCode = 0;

std::string cidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }
}  // namespace

QuicServer::QuicServer(const TunnelConfig& cfg, RunContext& run, const EngineSettings& es)
    : run_(run),
      sessions_(std::make_shared<SessionContext>(SessionContext{engine_.io(), run, cfg})),
      settings_(es),
      port_(std::make_shared<UdpPort>(engine_.io())),
      tcp_(engine_.io(), run, sessions_, std::chrono::milliseconds(es.handshakeTimeoutMs)),
      trafficTimer_(engine_.io()) {}

QuicServer::~QuicServer() {
  join();
  port_->close();
}

Error QuicServer::open(const TlsCertificate& cert) {
  Error err;
  tlsCtx_ = tls::makeServerContext(cert, err);
  if (!tlsCtx_) return err;
  const int64_t port = sessions_->cfg.port;
  if (port < 1 || port > 65535) return std::string("port out of range");
  if (Error udp = port_->openServer(static_cast<uint16_t>(port))) return udp;
  tcpError_ = tcp_.open(static_cast<uint16_t>(port), tlsCtx_);
  return std::nullopt;
}

void QuicServer::start() {
  port_->startReading(*this);
  tcp_.start();
  watchTraffic();
  // A stopped run's sessions are gone once its loop returns: their memory
  // goes back too.
  engine_.start([] { platform::releaseFreeMemory(); });
}

void QuicServer::watchTraffic() {
  trafficTimer_.expires_after(std::chrono::seconds(1));
  trafficTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || closing_) return;
    const int64_t bytes = run_.counters().bytesSent.load() + run_.counters().bytesRecv.load();
    if (bytes != lastBytes_) {
      moving_ = true;
    } else if (moving_) {
      moving_ = false;
      platform::releaseFreeMemory();
    }
    lastBytes_ = bytes;
    watchTraffic();
  });
}

void QuicServer::stop() {
  run_.markStopping();
  engine_.call([this] { shutdown(); });
}

std::vector<SessionInfo> QuicServer::sessions() {
  auto rows = engine_.call([this] { return std::optional(sessions_->book.list(SessionBook::Clock::now())); });
  return rows ? std::move(*rows) : std::vector<SessionInfo>{};
}

std::optional<EngineSnapshot> QuicServer::snapshot() {
  return engine_.call([this] {
    EngineSnapshot snap;
    for (auto& c : conns_) {
      ++snap.connections;
      snap.openStreams += c->openStreams();
      snap.creditHeld += c->creditHeld();
      snap.detail += c->describe();
    }
    snap.halfOpen = halfOpen();
    snap.retriesSent = retriesSent_;
    snap.tokensRefused = tokensRefused_;
    snap.tcpConnections = tcp_.connections();
    snap.tcpHandshakes = tcp_.handshakes();
    return std::optional<EngineSnapshot>(snap);
  });
}

void QuicServer::shutdown() {
  if (closing_) return;
  closing_ = true;
  accepting_ = false;
  // CONNECTION_CLOSE first, while the socket is still there to carry it.
  auto conns = conns_;
  for (auto& c : conns) c->close(kStopCode);
  conns_.clear();
  halfOpenAccepted_ = 0;
  byCid_.clear();
  initials_.clear();
  initialOrder_.clear();
  trafficTimer_.cancel();
  port_->close();     // releases the port
  tcp_.stop();        // and its TCP twin, ending the TCP path's sessions
  engine_.release();  // the thread ends once the sessions have wound down
}

bool QuicServer::onReceiveFailed(const std::string& why) {
  // No new connections from here on; established ones keep being read.
  if (accepting_ && run_.wanted()) run_.log("[!] 接收 QUIC 连接异常: " + why);
  accepting_ = false;
  return true;
}

bool QuicServer::readsMayGather() const {
  if (conns_.empty()) return false;
  for (const auto& c : conns_) {
    if (!pathAllowsGather(c->minRtt())) return false;
  }
  return true;
}

void QuicServer::onDatagram(const platform::UdpDatagram& d) {
  if (closing_) return;
  dispatch(d);
}

void QuicServer::dispatch(const platform::UdpDatagram& d) {
  if (d.len == 0) return;  // ngtcp2_pkt_decode_version_cid asserts on an empty datagram
  if (parity::isParity(d.data, d.len)) {
    // Parity datagrams (parity_datagram.h) name their connection as a long
    // header does; one for a connection that is gone is no packet to answer.
    const uint8_t* cid = nullptr;
    size_t cidLen = 0;
    if (!parity::connectionId(d.data, d.len, cid, cidLen)) return;
    auto it = byCid_.find(std::string(reinterpret_cast<const char*>(cid), cidLen));
    if (it != byCid_.end()) it->second->onDatagram(d);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kConnectionIdLen);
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
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::optional<ngtcp2_cid> odcid;
  // More datagrams of a connection already waiting join it as they are.
  if (initials_.count(dcid) == 0 && !admitInitial(hd, d, odcid)) return;
  queueInitial(dcid, d, odcid);
}

// Whether the first Initial of a new connection may start a handshake; if
// not, it has had its stateless answer. A valid Retry token puts the ID the
// client first chose in `odcid`.
bool QuicServer::admitInitial(const ngtcp2_pkt_hd& hd, const platform::UdpDatagram& d,
                              std::optional<ngtcp2_cid>& odcid) {
  uint8_t out[256];
  const ngtcp2_tstamp now = quicNow();
  ngtcp2_cid original;
  switch (retryGate_.check(hd, d.remote, settings_.retryTokenLifetimeMs * NGTCP2_MILLISECONDS, now, original)) {
    case RetryGate::Token::Valid:
      odcid = original;
      return true;
    case RetryGate::Token::Refused:
      // A client that followed a Retry takes no second one (RFC 9000
      // section 8.1.2): INVALID_TOKEN ends its attempt at once, where
      // silence would keep it waiting for its handshake timeout. The
      // answer is smaller than the Initial, so a forged one cannot turn
      // the server into an amplifier.
      ++tokensRefused_;
      sendStatelessAnswer(out, RetryGate::writeInvalidTokenClose(hd, out, sizeof(out)), d);
      return false;
    case RetryGate::Token::None:
      break;
  }
  if (halfOpen() < settings_.retryThreshold) return true;
  if (size_t n = retryGate_.writeRetry(hd, d.remote, now, out, sizeof(out))) {
    ++retriesSent_;
    sendStatelessAnswer(out, n, d);
  }
  return false;
}

// A handshake costs far more than a packet of a running session. New
// connections are made one per turn of the engine, after the work already
// queued, so a burst of them cannot hold up the sessions in between.
void QuicServer::queueInitial(const std::string& dcid, const platform::UdpDatagram& d,
                              const std::optional<ngtcp2_cid>& odcid) {
  auto it = initials_.find(dcid);
  if (it == initials_.end()) {
    // Past the bound the client's retransmission brings it back later.
    if (initials_.size() >= kMaxPendingInitials) return;
    it = initials_.emplace(dcid, PendingInitial{{}, odcid}).first;
    initialOrder_.push_back(dcid);
  }
  auto& datagrams = it->second.datagrams;
  if (datagrams.size() >= kMaxDatagramsPerInitial) return;
  OwnedDatagram copy;
  copy.bytes.assign(d.data, d.data + d.len);
  copy.remote = d.remote;
  copy.local = d.local;
  copy.ecn = d.ecn;
  datagrams.push_back(std::move(copy));
  if (!acceptPosted_) {
    acceptPosted_ = true;
    asio::post(engine_.io(), [this] { acceptNext(); });
  }
}

void QuicServer::acceptNext() {
  acceptPosted_ = false;
  if (closing_ || initialOrder_.empty()) return;
  auto node = initials_.extract(initialOrder_.front());
  initialOrder_.pop_front();
  std::shared_ptr<QuicConnection> conn;
  const auto& odcid = node.mapped().retryOdcid;
  for (auto& dg : node.mapped().datagrams) {
    platform::UdpDatagram d;
    d.data = dg.bytes.data();
    d.len = dg.bytes.size();
    d.remote = dg.remote;
    d.local = dg.local;
    d.ecn = dg.ecn;
    if (conn) {
      conn->onDatagram(d);
      continue;
    }
    ngtcp2_pkt_hd hd;
    if (!accepting_ || ngtcp2_accept(&hd, d.data, d.len) != 0) continue;
    Error err;
    conn = QuicConnection::acceptServer(engine_.io(), *this, port_, tlsCtx_, hd, d, odcid ? &*odcid : nullptr,
                                        settings_, err);
    if (!conn) break;  // this client's attempt is over; the others still queue behind it
    conns_.insert(conn);
    ++halfOpenAccepted_;
    conn->onDatagram(d);
  }
  if (!initialOrder_.empty() && !acceptPosted_) {
    acceptPosted_ = true;
    asio::post(engine_.io(), [this] { acceptNext(); });
  }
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
  sendStatelessAnswer(out, n, d);
}

// An answer sent without connection state (Retry, stateless reset, close
// for a refused token) is always smaller than the datagram that caused it:
// whoever forged a victim's source address gets it sent less than they sent.
void QuicServer::sendStatelessAnswer(const uint8_t* out, size_t n, const platform::UdpDatagram& d) {
  if (n == 0 || n >= d.len) return;
  size_t sent = 0;
  port_->send(d.remote, &d.local, 0, out, n, n, sent);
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
  handleStream(stream, sessions_);
}

void QuicServer::onHandshakeCompleted(QuicConnection& conn) {
  if (conns_.count(conn.shared_from_this()) > 0) --halfOpenAccepted_;
}

void QuicServer::onConnectionClosed(QuicConnection& conn) {
  auto self = conn.shared_from_this();
  for (const ngtcp2_cid& cid : conn.connectionIds()) {
    auto it = byCid_.find(cidKey(cid));
    if (it != byCid_.end() && it->second == self) byCid_.erase(it);
  }
  if (conns_.erase(self) > 0 && !conn.handshakeCompleted()) --halfOpenAccepted_;
}

}  // namespace velorift
