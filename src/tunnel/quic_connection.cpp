#include "tunnel/quic_connection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace velorift {

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxBatchPackets = 40;   // one GSO send stays below 64 KiB
constexpr size_t kMaxPacketsPerPass = 120;  // then let reads in
// Receive window of each stream (EngineSettings::streamWindow, 4 MiB): one
// sender may run this far ahead of its reader (670 Mbit/s at 50 ms, 220
// Mbit/s at 150 ms). What all streams together may buffer stays bounded by
// the connection window.
//
// BBRv2 by measurement: on an emulated 50 ms / 50 Mbit/s path with 1-5 %
// random loss it moved bulk data 16-33x faster than TCP, where CUBIC and Reno
// (loss-based, like TCP's) managed 1.4-1.75x; see bench/lossy/README.md.
std::mutex defaultsMu;
EngineSettings defaults;

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_sockaddr* sa(const platform::SockAddr& a) {
  return reinterpret_cast<ngtcp2_sockaddr*>(const_cast<unsigned char*>(a.storage));
}

platform::SockAddr fromNgAddr(const ngtcp2_addr& a) {
  platform::SockAddr out;
  size_t len = std::min<size_t>(a.addrlen, sizeof(out.storage));
  std::memcpy(out.storage, a.addr, len);
  out.len = static_cast<uint32_t>(len);
  return out;
}

// One secret per process for the stateless reset tokens of every connection
// ID the server hands out: a later run of the tunnel in the same process can
// then tell a client of an earlier run that its connection is gone (RFC 9000
// section 10.3) instead of leaving it to wait for its idle timeout.
const uint8_t* resetSecret() {
  static const auto secret = [] {
    std::array<uint8_t, 32> s{};
    tls::randomBytes(s.data(), s.size());
    return s;
  }();
  return secret.data();
}
constexpr size_t kResetSecretLen = 32;

bool isBidi(int64_t id) { return (id & 0x2) == 0; }
bool isClientInitiated(int64_t id) { return (id & 0x1) == 0; }

}  // namespace

void setDefaultCongestionControl(ngtcp2_cc_algo algo) {
  std::lock_guard<std::mutex> lock(defaultsMu);
  defaults.ccAlgo = algo;
}

void setDefaultEngineSettings(const EngineSettings& es) {
  std::lock_guard<std::mutex> lock(defaultsMu);
  defaults = es;
}

EngineSettings defaultEngineSettings() {
  std::lock_guard<std::mutex> lock(defaultsMu);
  return defaults;
}

size_t writeStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t triggerLen, uint8_t* out, size_t outLen) {
  // Smaller than the packet that caused it, so two endpoints can never keep
  // resetting each other; too small to pass for a short-header packet: none.
  constexpr size_t kMinLen = NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (triggerLen <= kMinLen || dcidlen == 0 || dcidlen > NGTCP2_MAX_CIDLEN) return 0;
  const size_t len = std::min<size_t>({triggerLen - 1, outLen, 64});
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), kResetSecretLen, &cid) != 0) return 0;
  uint8_t rand[64];
  const size_t randLen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  tls::randomBytes(rand, randLen);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, outLen, token, rand, randLen);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool parseCongestionControl(const std::string& name, ngtcp2_cc_algo& out) {
  if (name == "reno") out = NGTCP2_CC_ALGO_RENO;
  else if (name == "cubic") out = NGTCP2_CC_ALGO_CUBIC;
  else if (name == "bbr") out = NGTCP2_CC_ALGO_BBR;
  else if (name == "bbr2") out = NGTCP2_CC_ALGO_BBR2;
  else return false;
  return true;
}

// The ngtcp2 callbacks, forwarding to the connection and its streams.
struct ConnCallbacks {
  static QuicConnection* self(void* ud) { return static_cast<QuicConnection*>(ud); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { tls::randomBytes(dest, len); }

  static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = self(ud);
    tls::randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), kResetSecretLen, cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->owner_.addConnectionId(*cid, *c);
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->owner_.removeConnectionId(*cid);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    c->handshakeDone_ = true;
    if (c->tls_) c->tls_->onHandshakeCompleted();
    c->owner_.onHandshakeCompleted(*c);
    auto early = std::move(c->earlyStreams_);
    c->earlyStreams_.clear();
    for (auto& s : early) c->owner_.onRemoteStream(*c, s);
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* c = self(ud);
    // Unidirectional streams are never accepted: no object, never read.
    if (!isBidi(id)) return 0;
    auto s = std::make_shared<QuicStream>(c, id);
    c->streams_[id] = s;
    if (c->handshakeDone_) {
      c->owner_.onRemoteStream(*c, s);
    } else {
      c->earlyStreams_.push_back(s);
    }
    return 0;
  }

  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) {
    auto* c = self(ud);
    auto s = c->stream(id);
    if (!s) {
      // A stream we never read (unidirectional): its bytes still count
      // against the connection's window.
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    c->creditHeld_ += static_cast<int64_t>(len);
    s->deliver(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }

  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto s = self(ud)->stream(id);
    if (s) s->acked(offset, len);
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      auto s = it->second;
      c->streams_.erase(it);
      s->closed();
    }
    // Keep the peer's stream budget constant: one closed, one more allowed.
    if (isBidi(id) && isClientInitiated(id) == c->server_) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    auto s = self(ud)->stream(id);
    if (s) s->abortRead();
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    auto* c = self(ud);
    auto s = c->stream(id);
    if (s && s->flowBlocked_) {
      s->flowBlocked_ = false;
      c->streamHasData(*s);
    }
    return 0;
  }

  static int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
    auto* c = self(ud);
    c->owner_.onStreamCredit(*c);
    return 0;
  }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }

  static ngtcp2_callbacks common() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = getNewConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.stream_open = streamOpen;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    // No stream_stop_sending: ngtcp2 calls it when *we* stop reading (it
    // announces our own STOP_SENDING), not when the peer does. Answering it
    // with a reset of our sending direction made peers drop the reply byte
    // and FIN already sent. A peer's STOP_SENDING is answered by ngtcp2
    // itself; our writer learns of it from NGTCP2_ERR_STREAM_SHUT_WR.
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    return cb;
  }
};

const ngtcp2_callbacks& QuicConnection::serverCallbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c = ConnCallbacks::common();
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& QuicConnection::clientCallbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c = ConnCallbacks::common();
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return cb;
}

QuicConnection::QuicConnection(asio::io_context& io, ConnectionOwner& owner, const EngineSettings& es)
    : io_(io), owner_(owner), es_(es), timer_(io), sendBuf_(64 * 1024) {
}

QuicConnection::~QuicConnection() {
  for (auto& [id, s] : streams_) s->closed();
  if (conn_) ngtcp2_conn_del(conn_);
}

void QuicConnection::fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.cc_algo = es_.ccAlgo;
  s.max_window = es_.maxConnectionWindow > es_.connectionWindow ? es_.maxConnectionWindow : 0;
  // Per-stream windows stay fixed (streamWindow). ngtcp2 0.12 grows a
  // stream's window while it builds a MAX_STREAM_DATA frame; when that frame
  // does not fit in the packet (retransmissions fill packets on a lossy link)
  // it is still queued and sent later, but the stream's own limit is not
  // raised, and with the window already grown no newer frame follows. The
  // peer then sends past the limit we enforce and we close with
  // FLOW_CONTROL_ERROR. With a fixed window the frame is built again for a
  // following packet, and that one raises the limit. MAX_DATA has no such
  // flaw: its frame is queued and the limit raised together.
  s.max_stream_window = 0;
  s.handshake_timeout = es_.handshakeTimeoutMs * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = es_.streamWindow;
  p.initial_max_stream_data_bidi_remote = es_.streamWindow;
  p.initial_max_stream_data_uni = 64 * 1024;
  p.initial_max_data = es_.connectionWindow;
  p.initial_max_streams_bidi = 256;
  p.initial_max_streams_uni = 3;
  p.max_idle_timeout = es_.idleTimeoutMs * NGTCP2_MILLISECONDS;
  // Our receive buffers take 2 KiB per datagram.
  p.max_udp_payload_size = platform::UdpRecvBatch::kBufferSize;
  p.active_connection_id_limit = 4;
}

Error QuicConnection::setupTls(std::unique_ptr<tls::Session> session) {
  tls_ = std::move(session);
  ngtcp2_crypto_conn_ref* ref = tls_->connRef();
  ref->get_conn = ConnCallbacks::getConn;
  ref->user_data = this;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->nativeHandle());
  ngtcp2_conn_set_keep_alive_timeout(conn_, es_.keepAliveMs * NGTCP2_MILLISECONDS);
  return std::nullopt;
}

std::shared_ptr<QuicConnection> QuicConnection::acceptServer(asio::io_context& io, ConnectionOwner& owner,
                                                             const std::shared_ptr<tls::ServerContext>& tlsCtx,
                                                             const ngtcp2_pkt_hd& hd,
                                                             const platform::UdpDatagram& first,
                                                             const EngineSettings& es, Error& err) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(io, owner, es));
  c->server_ = true;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fillSettings(settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  tls::randomBytes(scid.data, kCidLen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, resetSecret(), kResetSecretLen,
                                                   &scid) != 0) {
    err = "stateless reset token";
    return nullptr;
  }
  ngtcp2_path path{{sa(first.local), first.local.len}, {sa(first.remote), first.remote.len}, nullptr};
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &serverCallbacks(), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    err = ngtcp2_strerror(rv);
    return nullptr;
  }
  auto session = tls::newServerSession(tlsCtx, err);
  if (!session) return nullptr;
  c->setupTls(std::move(session));
  owner.addConnectionId(hd.dcid, *c);
  owner.addConnectionId(scid, *c);
  return c;
}

std::shared_ptr<QuicConnection> QuicConnection::connectClient(asio::io_context& io, ConnectionOwner& owner,
                                                              const std::shared_ptr<tls::ClientContext>& tlsCtx,
                                                              const std::string& alpn,
                                                              const platform::SockAddr& local,
                                                              const platform::SockAddr& remote,
                                                              const EngineSettings& es, Error& err,
                                                              const ngtcp2_transport_params* earlyParams) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(io, owner, es));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fillSettings(settings, params);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  tls::randomBytes(dcid.data, kCidLen);
  tls::randomBytes(scid.data, kCidLen);
  ngtcp2_path path{{sa(local), local.len}, {sa(remote), remote.len}, nullptr};
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &clientCallbacks(), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    err = ngtcp2_strerror(rv);
    return nullptr;
  }
  // With the server's earlier parameters (and a ticket in the TLS context)
  // the handshake offers 0-RTT.
  if (earlyParams) ngtcp2_conn_set_early_remote_transport_params(c->conn_, earlyParams);
  auto session = tls::newClientSession(tlsCtx, alpn, err);
  if (!session) return nullptr;
  c->setupTls(std::move(session));
  owner.addConnectionId(scid, *c);
  c->scheduleWrite();
  return c;
}

platform::SockAddr QuicConnection::peerAddress() const {
  return conn_ ? fromNgAddr(ngtcp2_conn_get_path(conn_)->remote) : platform::SockAddr{};
}

const ngtcp2_transport_params* QuicConnection::remoteTransportParams() const {
  return conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
}

std::shared_ptr<QuicStream> QuicConnection::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicConnection::onDatagram(const platform::UdpDatagram& d) {
  if (closed_) return;
  ngtcp2_path path{{sa(d.local), d.local.len}, {sa(d.remote), d.remote.len}, nullptr};
  ngtcp2_pkt_info pi{};
  pi.ecn = d.ecn;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, nowTs());
  if (rv != 0) {
    failWith(rv);
    return;
  }
  scheduleWrite();
}

void QuicConnection::failWith(int liberr) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error remote;
      ngtcp2_conn_get_connection_close_error(conn_, &remote);
      std::string reason = "closed by the server";
      if (remote.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && remote.error_code >= 0x100 &&
          remote.error_code < 0x200) {
        reason = "TLS handshake refused (alert " + std::to_string(remote.error_code - 0x100) + ")";
        if (remote.error_code - 0x100 == 120) reason += ": no_application_protocol";
      }
      terminate(reason);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate("connection timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("no answer from the server (handshake timed out)");
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      break;
  }
  sendClose(ccerr);
  std::string local = tls_ ? tls_->localFailure() : std::string();
  terminate(local.empty() ? std::string("connection failed: ") + ngtcp2_strerror(liberr) : local);
}

void QuicConnection::close(uint64_t code) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  sendClose(ccerr);
  terminate("closed");
}

void QuicConnection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  std::memset(&ps, 0, sizeof(ps));
  ps.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ps.local_addrbuf);
  ps.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ps.remote_addrbuf);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, sendBuf_.data(), sendBuf_.size(),
                                                      &ccerr, nowTs());
  if (n <= 0) return;
  platform::SockAddr remote = fromNgAddr(ps.path.remote), local = fromNgAddr(ps.path.local);
  size_t sent = 0;
  owner_.sendDatagrams(remote, server_ ? &local : nullptr, static_cast<uint8_t>(pi.ecn), sendBuf_.data(),
                       static_cast<size_t>(n), static_cast<size_t>(n), sent);
}

void QuicConnection::terminate(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  timer_.cancel();
  pending_.clear();
  auto self = shared_from_this();  // the owner may drop its reference below
  earlyStreams_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->closed();
  owner_.onConnectionClosed(*this);
}

void QuicConnection::scheduleWrite() {
  if (writeScheduled_ || closed_) return;
  writeScheduled_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->writeScheduled_ = false;
    self->writePackets();
  });
}

void QuicConnection::streamHasData(QuicStream& s) {
  if (!s.inSendQueue_ && !s.flowBlocked_) {
    s.inSendQueue_ = true;
    sendQueue_.push_back(s.id());
  }
  scheduleWrite();
}

void QuicConnection::extendCredit(int64_t streamId, size_t n, bool streamToo) {
  creditHeld_ -= static_cast<int64_t>(n);
  if (closed_) return;
  if (streamToo) ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleWrite();
}

void QuicConnection::stopReading(int64_t streamId) {
  if (closed_) return;
  // Not from inside ngtcp2's receive callback, where the listener usually
  // decides this: shutting the stream there corrupts ngtcp2's view of it.
  asio::post(io_, [self = shared_from_this(), streamId] {
    if (self->closed_) return;
    // From here on ngtcp2 itself returns the connection credit of whatever
    // still arrives on this stream; a stream already gone is no error.
    ngtcp2_conn_shutdown_stream_read(self->conn_, streamId, 0);
    self->scheduleWrite();
  });
}

std::shared_ptr<QuicStream> QuicConnection::openStream() {
  if (closed_) return nullptr;
  int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return nullptr;
  auto s = std::make_shared<QuicStream>(this, id);
  s->hasListener_ = false;
  streams_[id] = s;
  return s;
}

bool QuicConnection::sendOnUniStream(const std::string& data) {
  if (closed_) return false;
  int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return false;
  auto s = std::make_shared<QuicStream>(this, id);
  streams_[id] = s;
  s->write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  s->finish();
  return true;
}

bool QuicConnection::flushBatch(const uint8_t* data, size_t len, size_t segment, const ngtcp2_path& path,
                                uint8_t ecn) {
  platform::SockAddr remote = fromNgAddr(path.remote), local = fromNgAddr(path.local);
  size_t sent = 0;
  auto r = owner_.sendDatagrams(remote, server_ ? &local : nullptr, ecn, data, len, segment, sent);
  if (r == platform::UdpSendResult::WouldBlock) {
    pending_.assign(data + sent, data + len);
    pendingSegment_ = segment;
    pendingEcn_ = ecn;
    pendingRemote_ = remote;
    pendingLocal_ = local;
    if (!waitingWritable_) {
      waitingWritable_ = true;
      owner_.waitWritable(*this);
    }
    return false;
  }
  // A hard send error is left to QUIC's loss recovery and idle timeout.
  return true;
}

void QuicConnection::resumeSend() {
  waitingWritable_ = false;
  if (closed_ || pending_.empty()) return;
  size_t sent = 0;
  auto r = owner_.sendDatagrams(pendingRemote_, server_ ? &pendingLocal_ : nullptr, pendingEcn_, pending_.data(),
                                pending_.size(), pendingSegment_, sent);
  if (r == platform::UdpSendResult::WouldBlock) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    waitingWritable_ = true;
    owner_.waitWritable(*this);
    return;
  }
  pending_.clear();
  scheduleWrite();
}

void QuicConnection::writePackets() {
  if (closed_ || !pending_.empty()) return;
  const ngtcp2_tstamp ts = nowTs();
  const size_t maxUdp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t quantum = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / maxUdp);
  const size_t maxPackets = std::min(kMaxPacketsPerPass, std::max<size_t>(quantum, 2));

  ngtcp2_path_storage ps;
  std::memset(&ps, 0, sizeof(ps));
  ps.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ps.local_addrbuf);
  ps.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ps.remote_addrbuf);
  ngtcp2_path_storage batchPath = ps;
  batchPath.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&batchPath.local_addrbuf);
  batchPath.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&batchPath.remote_addrbuf);
  ngtcp2_pkt_info pi{};

  uint8_t* buf = sendBuf_.data();
  size_t batchLen = 0, segment = 0, batchCount = 0, total = 0;
  uint8_t batchEcn = 0;
  bool connBlocked = false;
  bool more = false;
  bool blocked = false;  // the socket refused a batch

  auto flush = [&]() -> bool {
    bool ok = batchLen == 0 || flushBatch(buf, batchLen, segment, batchPath.path, batchEcn);
    batchLen = 0;
    batchCount = 0;
    return ok;
  };

  for (;;) {
    std::shared_ptr<QuicStream> s;
    while (!connBlocked && !sendQueue_.empty()) {
      auto cand = stream(sendQueue_.front());
      if (!cand || cand->writeClosed_ || !cand->hasUnsent()) {
        if (cand) cand->inSendQueue_ = false;
        sendQueue_.pop_front();
        continue;
      }
      s = cand;
      break;
    }
    ngtcp2_vec vecs[16];
    size_t nvec = 0, dataLen = 0;
    bool fin = false;
    int64_t sid = -1;
    if (s) {
      sid = s->id();
      nvec = s->unsentVecs(vecs, 16);
      for (size_t i = 0; i < nvec; ++i) dataLen += vecs[i].len;
      fin = s->finQueued_ && !s->finSent_ && s->sentOffset_ + dataLen == s->queuedEnd_;
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + batchLen, maxUdp, &written, flags, sid,
                                               vecs, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
          connBlocked = true;  // resumes when the peer's MAX_DATA arrives
        } else {
          s->flowBlocked_ = true;
          s->inSendQueue_ = false;
          sendQueue_.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->writeClosed_ = true;
        s->inSendQueue_ = false;
        sendQueue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->markSent(static_cast<size_t>(written), fin && static_cast<size_t>(written) == dataLen);
        continue;
      }
      failWith(static_cast<int>(n));
      return;
    }
    if (s && written >= 0) {
      s->markSent(static_cast<size_t>(written), fin && static_cast<size_t>(written) == dataLen);
      // Round-robin between streams so one bulk transfer cannot starve others.
      if (sendQueue_.size() > 1) {
        sendQueue_.pop_front();
        sendQueue_.push_back(sid);
      }
    }
    if (n == 0) break;

    const size_t len = static_cast<size_t>(n);
    bool samePath = batchCount == 0 || (ps.path.remote.addrlen == batchPath.path.remote.addrlen &&
                                        std::memcmp(ps.path.remote.addr, batchPath.path.remote.addr,
                                                    ps.path.remote.addrlen) == 0 &&
                                        pi.ecn == batchEcn);
    if (!samePath || (batchCount > 0 && len > segment)) {
      // This packet cannot join the batch: send the batch, keep the packet.
      std::vector<uint8_t> keep(buf + batchLen, buf + batchLen + len);
      if (!flush()) {
        blocked = true;  // the kept packet is lost; loss recovery resends its frames
        break;
      }
      std::memcpy(buf, keep.data(), len);
    }
    if (batchCount == 0) {
      segment = len;
      batchEcn = static_cast<uint8_t>(pi.ecn);
      std::memcpy(&batchPath.local_addrbuf, ps.path.local.addr, ps.path.local.addrlen);
      std::memcpy(&batchPath.remote_addrbuf, ps.path.remote.addr, ps.path.remote.addrlen);
      batchPath.path.local.addrlen = ps.path.local.addrlen;
      batchPath.path.remote.addrlen = ps.path.remote.addrlen;
    }
    batchLen += len;
    ++batchCount;
    ++total;
    if (len < segment || batchCount >= kMaxBatchPackets || batchLen + maxUdp > sendBuf_.size()) {
      if (!flush()) {
        blocked = true;
        break;
      }
    }
    if (total >= maxPackets) {
      more = true;
      break;
    }
  }
  if (!blocked) flush();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  updateTimer();
  if (more && pending_.empty()) scheduleWrite();
}

// Re-arming the timer costs a timerfd_settime, which in a VM is the most
// expensive call on the data path. The expiry moves on every packet (loss
// detection, ack delay, idle), but mostly later: a wake-up already armed for
// an earlier time is kept, and when it fires early it re-arms for the real
// expiry. An expiry already due runs from the queue without a timer.
void QuicConnection::updateTimer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;  // an armed wake-up finds nothing to do
  if (expiry <= nowTs()) {
    if (!expiryPosted_) {
      expiryPosted_ = true;
      asio::post(io_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->expiryPosted_ = false;
          self->onTimer();
        }
      });
    }
    return;
  }
  if (timerArmed_ && armedExpiry_ <= expiry) return;
  armedExpiry_ = expiry;
  timerArmed_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier expiry, or closed
    if (auto self = weak.lock()) {
      self->timerArmed_ = false;
      self->onTimer();
    }
  });
}

void QuicConnection::onTimer() {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
  if (rv != 0) {
    failWith(rv);
    return;
  }
  writePackets();
}

}  // namespace velorift
