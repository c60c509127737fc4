#include "client/tunnel_client.h"

#include <algorithm>
#include <future>
#include <cstring>
#include <vector>

#include "tunnel/certificate.h"
#include "tunnel/preamble.h"
#include "tunnel/relay.h"
#include "tunnel/tls_tcp_stream.h"
#include "tunnel/udp_port.h"

namespace velorift::client {

bool parseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& err, bool allowAnyPort) {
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
  const int lowest = allowAnyPort ? 0 : 1;
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stoi(p) < lowest ||
      std::stoi(p) > 65535) {
    err = "bad port \"" + p + "\" (" + std::to_string(lowest) + "-65535)";
    return false;
  }
  port = static_cast<uint16_t>(std::stoi(p));
  return true;
}

// One accepted TCP connection carried over one stream: preamble out, reply
// byte in, then the relay (the same one the server's sessions use). Kept
// alive like the server's session: by the stream it listens to, then by
// its relay.
class ForwardSession : public StreamListener, public RelayOwner, public std::enable_shared_from_this<ForwardSession> {
 public:
  ForwardSession(TunnelClient& owner, asio::ip::tcp::socket tcp) : owner_(owner), tcp_(std::move(tcp)) {}

  void attach(std::shared_ptr<SessionStream> stream) {
    stream_ = std::move(stream);
    stream_->setListener(shared_from_this());
    std::string pre = buildPreamble(owner_.opts_.key);
    stream_->write(reinterpret_cast<const uint8_t*>(pre.data()), pre.size());
    // The payload may follow the preamble at once (the server keeps it): the
    // relay starts now, with the stream -> TCP direction held back by the
    // reply byte below.
    relay_ = std::make_shared<Relay>(std::move(tcp_), stream_, shared_from_this());
    relay_->forwardHalfClose();
    relay_->start({}, false, false);
  }
  // A local connection that never got a stream.
  void abandon() {
    asio::error_code ignored;
    tcp_.close(ignored);
  }

  void onStreamData(const uint8_t* data, size_t len, bool fin) override {
    if (!replied_ && len > 0) {
      replied_ = true;
      stream_->consumed(1);
      if (data[0] != kReplyAccepted) {
        owner_.log(data[0] == kReplyRefused ? "key refused by server (0xFF)" : "unexpected reply byte from server");
        stream_->discarded(len - 1);
        relay_->close();  // the local connection and the stream end here
        return;
      }
      ++data;
      --len;
    }
    if (fin && !replied_) {
      owner_.log("server ended the stream without a reply byte");
      relay_->close();
      return;
    }
    relay_->onStreamData(data, len, fin);
  }
  void onStreamAbort() override { relay_->onStreamAbort(); }
  void onStreamWritable() override { relay_->onStreamWritable(); }
  void onRelayEnded() override { stream_->detachListener(); }
  // The client is closing: the session and its local connection end now.
  void end() {
    if (relay_) {
      relay_->close();
    } else {
      abandon();
    }
  }

 private:
  TunnelClient& owner_;
  asio::ip::tcp::socket tcp_;
  std::shared_ptr<SessionStream> stream_;
  std::shared_ptr<Relay> relay_;
  bool replied_ = false;
};

// One QUIC connection of the client with its own UDP port. A lost
// connection's socket goes with it, so a reconnect starts from a fresh
// local port and no stray packet of the old connection reaches the new one.
class ClientLink : public ConnectionOwner, public UdpReceiver, public std::enable_shared_from_this<ClientLink> {
 public:
  ClientLink(TunnelClient& owner, asio::io_context& io)
      : owner_(owner), io_(io), port_(std::make_shared<UdpPort>(io)) {}
  ~ClientLink() override { port_->close(); }

  Error start(const platform::SockAddr& remote, const std::shared_ptr<tls::ClientContext>& ctx,
              const std::string& alpn, const EngineSettings& es, const ngtcp2_transport_params* earlyParams) {
    remote_ = remote;
    if (Error e = port_->openClient(remote)) return "cannot reach " + remote.toString() + ": " + *e;
    Error err;
    conn_ = QuicConnection::connectClient(io_, *this, port_, ctx, alpn, port_->local(), remote, es, err, earlyParams);
    if (!conn_) {
      closeSocket();
      return err;
    }
    port_->startReading(*this);
    return std::nullopt;
  }

  // Usable for streams: handshake done and not closed.
  bool up() const { return conn_ && conn_->handshakeCompleted() && !conn_->isClosed(); }
  bool connecting() const { return conn_ && !conn_->handshakeCompleted() && !conn_->isClosed(); }
  QuicConnection* conn() const { return conn_.get(); }
  void close() {
    if (conn_) conn_->close(0);
  }
  void closeSocket() { port_->close(); }

  // ConnectionOwner (engine thread)
  void addConnectionId(const ngtcp2_cid&, QuicConnection&) override {}
  void removeConnectionId(const ngtcp2_cid&) override {}
  void onHandshakeCompleted(QuicConnection&) override { owner_.onLinkUp(*this); }
  void onRemoteStream(QuicConnection&, const std::shared_ptr<QuicStream>&) override {}
  void onStreamCredit(QuicConnection&) override { owner_.onLinkCredit(*this); }
  void onStreamClosed(QuicConnection&) override { owner_.onLinkStreamClosed(*this); }
  void onConnectionClosed(QuicConnection& conn) override { owner_.onLinkDown(*this, conn.closeReason()); }
  void onPeerUnreachable() override { owner_.onLinkUnreachable(*this); }
  void onLocalPathFailed(QuicConnection&) override {
    // Left the network: carry on from a socket on whatever address now
    // leads to the server. Without one yet, the next failed send tries again.
    (void)migrate();
  }

  // UdpReceiver
  void onDatagram(const platform::UdpDatagram& d) override {
    if (conn_ && !conn_->isClosed()) conn_->onDatagram(d);
  }
  bool readsMayGather() const override { return conn_ && pathAllowsGather(conn_->minRtt()); }
  bool onReceiveFailed(const std::string& why) override {
    // The socket itself failed (its address or network went away): the
    // connection goes on from a new socket where it can, ends otherwise.
    if (!conn_ || conn_->isClosed()) return false;
    if (Error e = migrate()) conn_->abandon("socket failed: " + why + "; " + *e);
    return false;
  }

  // Moves the connection to a new socket on whatever local address now
  // leads to the server; the old socket is closed.
  Error migrate() {
    if (!up()) return std::string("no connection to move");
    auto fresh = std::make_shared<UdpPort>(io_);
    if (Error e = fresh->openClient(remote_)) return "cannot open a new socket: " + *e;
    if (Error e = conn_->migrateTo(fresh)) {
      fresh->close();
      return e;
    }
    port_->close();
    port_ = std::move(fresh);
    port_->startReading(*this);
    owner_.log("connection moved to local address " + port_->local().toString());
    return std::nullopt;
  }

 private:
  TunnelClient& owner_;
  asio::io_context& io_;
  std::shared_ptr<UdpPort> port_;
  platform::SockAddr remote_;
  std::shared_ptr<QuicConnection> conn_;
};

TunnelClient::TunnelClient()
    : acceptor_(engine_.io()), udpWaitTimer_(engine_.io()), quicRetryTimer_(engine_.io()) {}

namespace {

// The least a fresh QUIC attempt after an outage is given: one lost Initial
// and its retransmission (ngtcp2's first probe timeout is about 1 s without
// an RTT sample) fit. 250 ms, twice a handshake under wine, was outlasted
// there now and then (the sessions went to TCP, then back to QUIC).
constexpr std::chrono::milliseconds kFreshQuicGrace{1500};

// The server's address for the TCP path: the same host and port number.
asio::ip::tcp::endpoint tcpEndpointOf(const platform::SockAddr& a) {
  std::string host = a.toString();
  host = host.substr(0, host.rfind(':'));
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  return asio::ip::tcp::endpoint(asio::ip::make_address(host, ec), a.port());
}

}  // namespace

TunnelClient::~TunnelClient() { Close(); }

Error TunnelClient::Connect(const ClientOptions& opts) {
  opts_ = opts;
  if (opts_.key.size() > kMaxKeyLength) return std::string("key longer than 256 bytes cannot be presented");
  std::string why;
  if (!platform::resolveAddress(opts_.host, opts_.port, remote_, why)) {
    return "bad server address \"" + opts_.host + "\": " + why;
  }
  // Derived before anything is sent: the handshake refuses a server whose
  // certificate does not prove the key.
  tls::ServerTrust trust;
  trust.pinSha256 = opts_.pinSha256;
  trust.proof = deriveProofKey(opts_.key);
  trust.acceptUnproven = opts_.acceptUnproven;
  Error err;
  tlsCtx_ = tls::makeClientContext(trust, err);
  if (!tlsCtx_) return err;
  tcpServer_ = tcpEndpointOf(remote_);
  engine_.start();
  if (Error e = engine_.call([this] { return startLink(); })) return e;

  std::unique_lock<std::mutex> lock(mu_);
  bool done = cv_.wait_for(lock, opts_.connectTimeout + std::chrono::seconds(1),
                           [this] { return handshakeDone_ || closed_ || onTcpPath_.load() || !tcpProbeError_.empty(); });
  if (handshakeDone_ && !closed_) return std::nullopt;
  if (onTcpPath_.load()) return std::nullopt;  // the TCP path's probe passed
  if (!tcpProbeError_.empty() && !handshakeDone_) {
    std::string why = tcpProbeError_;
    lock.unlock();
    return "cannot connect to " + remote_.toString() + ": no answer over UDP, and over TCP: " + why;
  }
  std::string reason = closed_ ? closeReason_ : std::string("no answer from the server");
  lock.unlock();
  if (!done) engine_.call([this] {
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
  engine_.call([this] {
    if (link_) link_->close();  // its sessions end with it
  });
  if (Error e = engine_.call([this] { return startLink(); })) return e;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, opts_.connectTimeout + std::chrono::seconds(1), [this] { return handshakeDone_ || closed_; });
  if (handshakeDone_ && !closed_) return std::nullopt;
  return "cannot connect to " + remote_.toString() + ": " +
         (closed_ ? closeReason_ : std::string("no answer from the server"));
}

Error TunnelClient::Migrate() {
  // A pair, so an engine that has already stopped reads as a failure.
  auto [moved, why] = engine_.call([this]() -> std::pair<bool, std::string> {
    if (!link_) return {false, "not connected"};
    Error e = link_->migrate();
    // Connections opened for more streams leave the old network as well.
    for (auto& extra : extraLinks_) {
      if (extra->up()) (void)extra->migrate();
    }
    return {!e, e.value_or("")};
  });
  if (moved) return std::nullopt;
  return why.empty() ? std::string("the client is closed") : why;
}

bool TunnelClient::Connected(std::string* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reason) *reason = closeReason_;
  return (handshakeDone_ && !closed_) || onTcpPath_.load();
}

bool TunnelClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

bool TunnelClient::WaitSessionsEnded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked on the engine thread; a session leaves no signal when it goes,
  // so the check is repeated until then.
  for (;;) {
    // Nothing back: the engine has stopped, and its sessions with it.
    auto ended = engine_.call([this]() -> std::optional<bool> { return sessionsEnded(); });
    if (!ended || *ended) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TunnelClient::sessionsEnded() {
  if (!waitingForStream_.empty()) return false;
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  if (!sessions_.empty()) return false;
  auto carrying = [](const std::shared_ptr<ClientLink>& l) {
    return l && l->conn() && !l->conn()->isClosed() && l->conn()->openStreams() > 0;
  };
  return !carrying(link_) && std::none_of(extraLinks_.begin(), extraLinks_.end(), carrying);
}

EngineSettings TunnelClient::linkSettings() const {
  EngineSettings es = opts_.engine;
  es.handshakeTimeoutMs = static_cast<uint64_t>(opts_.connectTimeout.count());
  // While the TCP path serves, an attempt that gets no answer gives way to
  // the next one soon: a late Initial retransmission would leave QUIC
  // unused for seconds after UDP came back.
  if (onTcp_) es.handshakeTimeoutMs = static_cast<uint64_t>(opts_.udpWait.count());
  return es;
}

Error TunnelClient::startLink() {
  const EngineSettings es = linkSettings();
  auto link = std::make_shared<ClientLink>(*this, engine_.io());
  {
    std::lock_guard<std::mutex> lock(mu_);
    handshakeDone_ = false;
    closed_ = false;
  }
  link_ = link;
  linkStarted_ = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    tcpProbeError_.clear();
  }
  if (Error err = link->start(remote_, tlsCtx_, opts_.alpn, es, earlyParams_ ? &*earlyParams_ : nullptr)) {
    link_.reset();
    if (onTcp_) {
      scheduleQuicRetry();
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closeReason_ = *err;
    cv_.notify_all();
    return err;
  }
  armUdpWait();
  return std::nullopt;
}

// No answer over UDP within the wait: the sessions go over TLS/TCP.
void TunnelClient::armUdpWait() {
  if (!opts_.tcpFallback || onTcp_) return;
  udpWaitTimer_.expires_after(opts_.udpWait);
  udpWaitTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || shuttingDown_ || onTcp_) return;
    if (link_ && link_->connecting()) {
      fallBackToTcp("no answer within " + std::to_string(opts_.udpWait.count()) + " ms");
    }
  });
}

// ICMP says nothing listens on the server's UDP port: no need to wait.
void TunnelClient::onLinkUnreachable(ClientLink& link) {
  if (&link != link_.get() || !link.connecting() || onTcp_ || !opts_.tcpFallback || shuttingDown_) return;
  if (!tcpProbeError_.empty()) return;  // this attempt's probe already found no TCP path
  udpWaitTimer_.cancel();
  fallBackToTcp("ICMP: port unreachable");
}

// The TCP path is taken only once it is known to serve: a probe handshake
// with the same trust check (no session is opened for it). A server down on
// both paths leaves the client as it was; a refusal is kept for Connect.
void TunnelClient::fallBackToTcp(const std::string& why) {
  if (probing_ || onTcp_) return;
  probing_ = true;
  const auto probeStart = std::chrono::steady_clock::now();
  probeTlsTcp(engine_.io(), tcpServer_, tlsCtx_, opts_.alpn, opts_.connectTimeout,
              [this, why, probeStart](const std::string& error, const std::string& der) {
                probing_ = false;
                if (shuttingDown_ || onTcp_ || (link_ && link_->up())) return;
                if (!error.empty()) {
                  std::lock_guard<std::mutex> lock(mu_);
                  tcpProbeError_ = error;
                  cv_.notify_all();
                  return;
                }
                const std::string fp = certificateFingerprintSha256(der);
                {
                  std::lock_guard<std::mutex> lock(mu_);
                  fingerprint_ = fp;
                }
                if (connectedFn_) connectedFn_(fp);
                if (quicAnswered_) {
                  retryQuicBeforeTcp(why, std::chrono::steady_clock::now() - probeStart);
                } else {
                  enterTcpPath(why);
                }
              });
}

// UDP has answered this server before, so the silence may have been an
// outage that has just ended (the TCP probe got through): the attempt's
// Initials may all have been lost, and its next retransmission is seconds
// away (PTO back-off), while TCP's next SYN got across. Measured after a
// 60 s outage: the resumed session went to TLS/TCP and stayed there for its
// whole life, and the client said UDP was blocked. A fresh attempt gets
// twice what the probe took, or the latest QUIC handshake to this server
// (its crypto costs more than the probe's on a slow machine), and at least
// kFreshQuicGrace, before the sessions settle on TCP.
void TunnelClient::retryQuicBeforeTcp(const std::string& why, std::chrono::steady_clock::duration probeTime) {
  if (auto old = std::move(link_)) {
    link_.reset();
    old->close();  // not the primary link any more: its end changes nothing
    asio::post(engine_.io(), [old] { old->closeSocket(); });
  }
  if (startLink() || !link_) {
    enterTcpPath(why);
    return;
  }
  const auto grace = std::max<std::chrono::steady_clock::duration>(kFreshQuicGrace,
                                                                     2 * std::max(probeTime, quicHandshake_));
  udpWaitTimer_.cancel();  // startLink armed the full wait
  udpWaitTimer_.expires_after(grace);
  udpWaitTimer_.async_wait([this, why](const asio::error_code& ec) {
    if (ec || shuttingDown_ || onTcp_) return;
    if (link_ && link_->connecting()) enterTcpPath(why);
  });
}

void TunnelClient::enterTcpPath(const std::string& why) {
  onTcp_ = true;
  const std::string server = remote_.toString();
  log("UDP to " + server + " seems blocked (" + why + "): sessions go over TLS/TCP to " + server +
      "; QUIC is tried again in the background");
  {
    std::lock_guard<std::mutex> lock(mu_);
    onTcpPath_.store(true);
    cv_.notify_all();
  }
  auto waiting = std::move(waitingForStream_);
  waitingForStream_.clear();
  for (auto& s : waiting) startTcpSession(s);
  // The QUIC attempt under way is the first retry: its end schedules the next.
}

void TunnelClient::scheduleQuicRetry() {
  if (shuttingDown_ || !onTcp_) return;
  quicRetryTimer_.expires_after(opts_.quicRetry);
  quicRetryTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || shuttingDown_ || !onTcp_ || link_) return;
    (void)startLink();
  });
}

void TunnelClient::startTcpSession(const std::shared_ptr<ForwardSession>& session) {
  connectTlsTcp(engine_.io(), tcpServer_, tlsCtx_, opts_.alpn, opts_.connectTimeout,
                [this, session](std::shared_ptr<TlsTcpStream> stream, const std::string& error) {
                  if (shuttingDown_) return;
                  if (!stream) {
                    log("cannot connect over TLS/TCP to " + remote_.toString() + ": " + error +
                        "; local connection closed");
                    session->abandon();
                    return;
                  }
                  session->attach(stream);
                });
}

bool TunnelClient::isExtra(const ClientLink& link) const {
  return std::any_of(extraLinks_.begin(), extraLinks_.end(), [&](const auto& l) { return l.get() == &link; });
}

void TunnelClient::onLinkUp(ClientLink& link) {
  const bool primary = &link == link_.get();
  if (!primary && !isExtra(link)) return;
  udpWaitTimer_.cancel();
  if (primary) {
    quicAnswered_ = true;
    quicHandshake_ = std::chrono::steady_clock::now() - linkStarted_;
  }
  if (primary && onTcp_) {
    onTcp_ = false;
    onTcpPath_.store(false);
    log("QUIC to " + remote_.toString() +
        " answers again: new sessions use QUIC (sessions already on TLS/TCP stay there)");
  }
  std::string fp = certificateFingerprintSha256(link.conn()->peerCertificateDer());
  if (opts_.acceptUnproven && !link.conn()->serverProven()) {
    log("WARNING: the server at " + remote_.toString() +
        " did not prove that it knows the access key; the key is sent anyway because of "
        "--accept-unproven-server, so whoever answered may now hold it");
  }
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
    if (primary) handshakeDone_ = true;
    ++handshakes_;
    if (link.conn()->earlyDataAccepted()) ++earlyDataHandshakes_;
    cv_.notify_all();
  }
  openPending();
}

void TunnelClient::onLinkDown(ClientLink& link, const std::string& reason) {
  const bool wasUp = link.conn() && link.conn()->handshakeCompleted();
  std::shared_ptr<ClientLink> gone;
  if (&link == link_.get() && onTcp_) {
    // A QUIC attempt while the TCP path serves: try again later.
    gone = std::move(link_);
    link_.reset();
    scheduleQuicRetry();
  } else if (&link == link_.get()) {
    gone = std::move(link_);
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
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closeReason_ = reason;
    cv_.notify_all();
  } else {
    auto it = std::find_if(extraLinks_.begin(), extraLinks_.end(), [&](const auto& l) { return l.get() == &link; });
    if (it == extraLinks_.end()) return;
    gone = std::move(*it);
    extraLinks_.erase(it);
    // Its sessions end with it. Waiting ones were counting on its streams:
    // none is left waiting without a connection on its way.
    if (!wasUp && !shuttingDown_ && !waitingForStream_.empty()) {
      log("cannot open another connection to " + remote_.toString() + ": " + reason + "; closed " +
          std::to_string(waitingForStream_.size()) + " waiting local connection(s)");
      abandonWaiting();
    }
  }
  // The socket goes once this call (made from inside the connection) is over.
  asio::post(engine_.io(), [gone] { gone->closeSocket(); });
}

void TunnelClient::onLinkCredit(ClientLink&) { openPending(); }

void TunnelClient::onLinkStreamClosed(ClientLink&) {
  // Any stream's end may leave an extra connection idle (its own last one,
  // or one elsewhere that lets the next session go to the current
  // connection instead). Checked after ngtcp2's callback, once per turn.
  if (extraLinks_.empty() || idleCheckPosted_) return;
  idleCheckPosted_ = true;
  asio::post(engine_.io(), [this] {
    idleCheckPosted_ = false;
    closeIdleExtras();
  });
}

void TunnelClient::closeIdleExtras() {
  if (!waitingForStream_.empty()) return;
  auto extras = extraLinks_;  // closing one removes it from the list
  for (auto& l : extras) {
    if (l->up() && l->conn()->openStreams() == 0) l->close();
  }
}

void TunnelClient::abandonWaiting() {
  auto waiting = std::move(waitingForStream_);
  waitingForStream_.clear();
  for (auto& s : waiting) s->abandon();
}

std::shared_ptr<QuicStream> TunnelClient::openStreamSomewhere() {
  if (link_ && link_->up()) {
    if (auto s = link_->conn()->openStream()) return s;
  }
  for (auto& l : extraLinks_) {
    if (!l->up()) continue;
    if (auto s = l->conn()->openStream()) return s;
  }
  return nullptr;
}

// Gives every waiting local connection a stream. Past the stream budget of
// the connections there are, one more connection is opened: the next
// sessions ride on it, and it closes once its last session is over.
void TunnelClient::openPending() {
  while (!waitingForStream_.empty()) {
    auto stream = openStreamSomewhere();
    if (!stream) break;
    auto s = waitingForStream_.front();
    waitingForStream_.pop_front();
    s->attach(stream);
  }
  if (waitingForStream_.empty() || shuttingDown_) return;
  if (!link_) {
    if (Error err = startLink()) {
      log("cannot connect to " + remote_.toString() + ": " + *err + "; local connection closed");
      abandonWaiting();
    }
    return;
  }
  // A handshake under way brings streams with it.
  if (link_->connecting()) return;
  if (std::any_of(extraLinks_.begin(), extraLinks_.end(), [](const auto& l) { return l->connecting(); })) return;
  if (!link_->up()) return;
  auto extra = std::make_shared<ClientLink>(*this, engine_.io());
  const EngineSettings es = linkSettings();
  if (Error err = extra->start(remote_, tlsCtx_, opts_.alpn, es, earlyParams_ ? &*earlyParams_ : nullptr)) {
    log("cannot open another connection to " + remote_.toString() + ": " + *err + "; closed " +
        std::to_string(waitingForStream_.size()) + " waiting local connection(s)");
    abandonWaiting();
    return;
  }
  extraLinks_.push_back(std::move(extra));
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
  return engine_.call([&]() -> Error {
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
      auto session = std::make_shared<ForwardSession>(*this, std::move(sock));
      std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
      sessions_.push_back(session);
      if (onTcp_) {
        startTcpSession(session);
      } else {
        waitingForStream_.push_back(std::move(session));
        openPending();  // may wait for a handshake under way, or start one
      }
    }
    accept();
  });
}

std::shared_ptr<RawStream> TunnelClient::OpenRawStream() {
  if (onTcpPath_.load()) {
    // One TLS/TCP connection for the stream.
    auto result = std::make_shared<std::promise<std::shared_ptr<TlsTcpStream>>>();
    engine_.call([&] {
      connectTlsTcp(engine_.io(), tcpServer_, tlsCtx_, opts_.alpn, opts_.connectTimeout,
                    [result](std::shared_ptr<TlsTcpStream> s, const std::string&) { result->set_value(s); });
    });
    auto fut = result->get_future();
    if (fut.wait_for(opts_.connectTimeout + std::chrono::seconds(1)) != std::future_status::ready) return nullptr;
    auto stream = fut.get();
    if (!stream) return nullptr;
    return engine_.call([&] {
      auto raw = std::make_shared<RawStream>(engine_, stream);
      stream->setListener(raw);
      rawTcpStreams_.push_back(stream);
      return raw;
    });
  }
  return engine_.call([this]() -> std::shared_ptr<RawStream> {
    if (!link_ || !link_->up()) return nullptr;
    auto s = link_->conn()->openStream();
    if (!s) return nullptr;
    auto raw = std::make_shared<RawStream>(engine_, s);
    s->setListener(raw);
    return raw;
  });
}

bool TunnelClient::SendUniStream(const std::string& data) {
  return engine_.call([&] { return link_ && link_->up() && link_->conn()->sendOnUniStream(data); });
}

EngineSnapshot TunnelClient::EngineState() {
  return engine_.call([this] {
    EngineSnapshot snap;
    auto add = [&snap](const std::shared_ptr<ClientLink>& l) {
      if (!l || !l->conn() || l->conn()->isClosed()) return;
      ++snap.connections;
      snap.openStreams += l->conn()->openStreams();
      snap.creditHeld += l->conn()->creditHeld();
      snap.detail += l->conn()->describe();
    };
    add(link_);
    for (auto& l : extraLinks_) add(l);
    if (link_ && link_->up()) snap.streamsLeft = link_->conn()->streamsLeft();
    return snap;
  });
}

void TunnelClient::Close() {
  if (!engine_.started()) return;
  engine_.call([this] { shutdownEngine(); });
  engine_.join();
}

void TunnelClient::shutdownEngine() {
  shuttingDown_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  udpWaitTimer_.cancel();
  quicRetryTimer_.cancel();
  abandonWaiting();
  auto links = std::move(extraLinks_);
  extraLinks_.clear();
  if (link_) links.push_back(link_);
  for (auto& link : links) {
    link->close();  // CONNECTION_CLOSE while the socket is still there
    link->closeSocket();
  }
  link_.reset();
  // A session and its relay keep each other alive until the relay ends, and
  // the handlers that would end it are dropped with the loop: end them here.
  for (auto& w : sessions_) {
    if (auto s = w.lock()) s->end();
  }
  sessions_.clear();
  // Likewise a raw stream and its TLS/TCP connection, until the connection closes.
  for (auto& w : rawTcpStreams_) {
    if (auto s = w.lock()) s->close();
  }
  rawTcpStreams_.clear();
  engine_.stopNow();
}

bool RawStream::Write(const std::string& data) {
  return engine_.call([&] { return stream_->write(reinterpret_cast<const uint8_t*>(data.data()), data.size()); });
}

void RawStream::Finish() {
  engine_.call([this] { stream_->finish(); });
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
