#include "tunnel/quic_connection.h"

#include "tunnel/outage_recovery.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace velorift {

namespace {

constexpr size_t kMaxBatchPackets = 40;   // one GSO send stays below 64 KiB
constexpr size_t kMaxPacketsPerPass = 120;  // then let reads in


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

RedundancyLimits redundancyLimits(const EngineSettings& es) {
  RedundancyLimits l;
  l.delay = es.redundancyMs * NGTCP2_MILLISECONDS;
  return l;
}


}  // namespace

ngtcp2_tstamp quicNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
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

// The ngtcp2 callbacks, each forwarding to the connection's member.
struct ConnCallbacks {
  static QuicConnection* self(void* ud) { return static_cast<QuicConnection*>(ud); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { tls::randomBytes(dest, len); }

  static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    return self(ud)->onNewConnectionId(cid, token, cidlen);
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->owner_.removeConnectionId(*cid);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    self(ud)->onHandshakeDone();
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    self(ud)->onStreamOpen(id);
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    self(ud)->onStreamData(flags, id, data, len);
    return 0;
  }

  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    self(ud)->onStreamAcked(id, offset, len);
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    self(ud)->onStreamClose(id);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    self(ud)->onStreamReset(id);
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    self(ud)->onStreamWindow(id);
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

int QuicConnection::onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  tls::randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), kResetSecretLen, cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  owner_.addConnectionId(*cid, *this);
  return 0;
}

void QuicConnection::onHandshakeDone() {
  handshakeDone_ = true;
  if (tls_) tls_->onHandshakeCompleted();
  owner_.onHandshakeCompleted(*this);
  auto early = std::move(earlyStreams_);
  earlyStreams_.clear();
  for (auto& s : early) owner_.onRemoteStream(*this, s);
}

void QuicConnection::onStreamOpen(int64_t id) {
  // Unidirectional streams are never accepted: no object, never read.
  if (!ngtcp2_is_bidi_stream(id)) return;
  auto s = std::make_shared<QuicStream>(this, id);
  streams_[id] = s;
  if (handshakeDone_) {
    owner_.onRemoteStream(*this, s);
  } else {
    earlyStreams_.push_back(s);
  }
}

void QuicConnection::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto s = stream(id);
  if (!s) {
    // A stream we never read (unidirectional): its bytes still count
    // against the connection's window.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return;
  }
  creditHeld_ += static_cast<int64_t>(len);
  lastPeerData_ = readTs_;
  s->deliver(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
}

void QuicConnection::onStreamAcked(int64_t id, uint64_t offset, uint64_t len) {
  if (auto s = stream(id)) s->acked(offset, len);
}

void QuicConnection::onStreamClose(int64_t id) {
  flowBlocked_.erase(id);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    auto s = it->second;
    streams_.erase(it);
    s->closed();
  }
  // Keep the peer's stream budget constant: one closed, one more allowed.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  owner_.onStreamClosed(*this);
}

void QuicConnection::onStreamReset(int64_t id) {
  if (auto s = stream(id)) s->abortRead();
}

void QuicConnection::onStreamWindow(int64_t id) {
  if (flowBlocked_.erase(id) == 0) return;
  if (auto s = stream(id)) streamHasData(*s);
}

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

QuicConnection::QuicConnection(asio::io_context& io, ConnectionOwner& owner, std::shared_ptr<UdpPort> port,
                               const EngineSettings& es)
    : io_(io),
      owner_(owner),
      port_(std::move(port)),
      es_(es),
      timer_(io),
      redundancy_(redundancyLimits(es)),
      copyTimer_(io) {}

QuicConnection::~QuicConnection() {
  for (auto& [id, s] : streams_) s->closed();
  if (conn_) ngtcp2_conn_del(conn_);
}

void QuicConnection::fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = quicNow();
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
                                                             const std::shared_ptr<UdpPort>& port,
                                                             const std::shared_ptr<tls::ServerContext>& tlsCtx,
                                                             const ngtcp2_pkt_hd& hd,
                                                             const platform::UdpDatagram& first,
                                                             const ngtcp2_cid* retryOdcid,
                                                             const EngineSettings& es, Error& err) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(io, owner, port, es));
  c->server_ = true;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fillSettings(settings, params);
  if (retryOdcid) {
    // The client came back with a valid Retry token: the ID its first
    // Initial went to and the one the Retry gave it go into the transport
    // parameters, which the client checks (RFC 9000 section 7.3). Its
    // address is validated, so the anti-amplification limit is lifted.
    params.original_dcid = *retryOdcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid;
  scid.datalen = kConnectionIdLen;
  tls::randomBytes(scid.data, kConnectionIdLen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, resetSecret(), kResetSecretLen,
                                                   &scid) != 0) {
    err = "stateless reset token";
    return nullptr;
  }
  ngtcp2_path_storage path;
  ngtcp2_path_storage_init(&path, sa(first.local), static_cast<ngtcp2_socklen>(first.local.len), sa(first.remote),
                           static_cast<ngtcp2_socklen>(first.remote.len), nullptr);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path.path, hd.version, &serverCallbacks(), &settings,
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
                                                              const std::shared_ptr<UdpPort>& port,
                                                              const std::shared_ptr<tls::ClientContext>& tlsCtx,
                                                              const std::string& alpn,
                                                              const platform::SockAddr& local,
                                                              const platform::SockAddr& remote,
                                                              const EngineSettings& es, Error& err,
                                                              const ngtcp2_transport_params* earlyParams) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(io, owner, port, es));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fillSettings(settings, params);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kConnectionIdLen;
  scid.datalen = kConnectionIdLen;
  tls::randomBytes(dcid.data, kConnectionIdLen);
  tls::randomBytes(scid.data, kConnectionIdLen);
  ngtcp2_path_storage path;
  ngtcp2_path_storage_init(&path, sa(local), static_cast<ngtcp2_socklen>(local.len), sa(remote),
                           static_cast<ngtcp2_socklen>(remote.len), nullptr);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &clientCallbacks(), &settings,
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

uint64_t QuicConnection::streamsLeft() const {
  return conn_ && !closed_ ? ngtcp2_conn_get_streams_bidi_left(conn_) : 0;
}

std::vector<ngtcp2_cid> QuicConnection::connectionIds() const {
  std::vector<ngtcp2_cid> ids;
  if (!conn_) return ids;
  ids.resize(ngtcp2_conn_get_num_scid(conn_));
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  // The ID the client chose for its first packets routes them too.
  if (server_) ids.push_back(*ngtcp2_conn_get_client_initial_dcid(conn_));
  return ids;
}

void QuicConnection::onDatagram(const platform::UdpDatagram& d) {
  if (closed_) return;
  ngtcp2_path path{{sa(d.local), static_cast<ngtcp2_socklen>(d.local.len)},
                   {sa(d.remote), static_cast<ngtcp2_socklen>(d.remote.len)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  pi.ecn = d.ecn;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const ngtcp2_tstamp ts = quicNow();
  readTs_ = ts;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, ts);
  if (rv != 0) {
    failWith(rv);
    return;
  }
  probeIfPeerReturned(before, path, ts);
  if (closed_) return;
  {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    inflightCap_.onAck(ts, st.delivery_rate_sec, st.min_rtt, st.congestion_recovery_start_ts);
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
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, port_->sendBuffer(), UdpPort::kSendBufferSize,
                                                      &ccerr, quicNow());
  if (n <= 0) return;
  platform::SockAddr remote = fromNgAddr(ps.path.remote), local = fromNgAddr(ps.path.local);
  size_t sent = 0;
  port_->send(remote, server_ ? &local : nullptr, static_cast<uint8_t>(pi.ecn), port_->sendBuffer(),
              static_cast<size_t>(n), static_cast<size_t>(n), sent);
}

void QuicConnection::terminate(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  timer_.cancel();
  copyTimer_.cancel();
  redundancy_.clear();
  pending_.clear();
  auto self = shared_from_this();  // the owner may drop its reference below
  earlyStreams_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  sendQueue_.clear();
  queued_.clear();
  flowBlocked_.clear();
  for (auto& [id, s] : streams) s->closed();
  port_->forget(self);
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
  if (flowBlocked_.count(s.id()) == 0 && queued_.insert(s.id()).second) sendQueue_.push_back(s.id());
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

Error QuicConnection::migrateTo(std::shared_ptr<UdpPort> port) {
  if (server_ || closed_ || !conn_) return std::string("no client connection to move");
  const platform::SockAddr& local = port->local();
  ngtcp2_path path{{sa(local), static_cast<ngtcp2_socklen>(local.len)}, ngtcp2_conn_get_path(conn_)->remote, nullptr};
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, quicNow());
  if (rv != 0) return std::string("cannot move the connection: ") + ngtcp2_strerror(rv);
  // A batch the old socket refused goes with it; loss recovery resends it.
  if (waitingWritable_) port_->forget(shared_from_this());
  waitingWritable_ = false;
  pending_.clear();
  redundancy_.clear();  // copies of packets sent from the old socket stay behind
  port_ = std::move(port);
  scheduleWrite();
  return std::nullopt;
}

bool QuicConnection::send(const uint8_t* data, size_t len, size_t segment, const ngtcp2_path& path, uint8_t ecn) {
  platform::SockAddr remote = fromNgAddr(path.remote), local = fromNgAddr(path.local);
  size_t sent = 0;
  auto r = port_->send(remote, server_ ? &local : nullptr, ecn, data, len, segment, sent);
  if (r == platform::UdpSendResult::WouldBlock) {
    pending_.assign(data + sent, data + len);
    pendingSegment_ = segment;
    pendingEcn_ = ecn;
    pendingRemote_ = remote;
    pendingLocal_ = local;
    if (!waitingWritable_) {
      waitingWritable_ = true;
      port_->waitWritable(shared_from_this());
    }
    return false;
  }
  if (r == platform::UdpSendResult::NoRoute && !pathFailPosted_) {
    // Not from inside the write pass: the owner may replace the port whose
    // buffer the pass writes into.
    pathFailPosted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->pathFailPosted_ = false;
      if (!self->closed_) self->owner_.onLocalPathFailed(*self);
    });
  }
  // Other hard send errors are left to QUIC's loss recovery and idle timeout.
  return true;
}

void QuicConnection::resumeSend() {
  waitingWritable_ = false;
  if (closed_ || pending_.empty()) return;
  size_t sent = 0;
  auto r = port_->send(pendingRemote_, server_ ? &pendingLocal_ : nullptr, pendingEcn_, pending_.data(),
                       pending_.size(), pendingSegment_, sent);
  if (r == platform::UdpSendResult::WouldBlock) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    waitingWritable_ = true;
    port_->waitWritable(shared_from_this());
    return;
  }
  pending_.clear();
  scheduleWrite();
}

// Packets of one path and ECN marking, of equal size but maybe a shorter
// last one, at the front of the port's send buffer: one GSO send.
struct QuicConnection::Batch {
  ngtcp2_path_storage path;
  uint8_t ecn = 0;
  size_t len = 0;
  size_t segment = 0;
  size_t count = 0;
};

struct QuicConnection::Pass {
  ngtcp2_tstamp ts;
  size_t maxUdp;
  uint64_t inFlight = 0;            // bytes in flight, counting what this pass wrote
  uint64_t bulkLimit = UINT64_MAX;  // bulk stream data waits above this (inflight_cap.h)
  bool connBlocked = false;  // no connection credit left: stream data waits for MAX_DATA
  bool streamData = false;   // some packet carried new stream data
};

size_t QuicConnection::packetBudget(size_t maxUdp) const {
  // What the congestion controller's pacing allows now, then reads get in.
  const size_t quantum = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / maxUdp);
  return std::min(kMaxPacketsPerPass, std::max<size_t>(quantum, 2));
}

void QuicConnection::writePackets() {
  if (closed_ || !pending_.empty()) return;
  Pass pass{quicNow(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_)};
  {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    pass.inFlight = st.bytes_in_flight;
    pass.bulkLimit = inflightCap_.limit(st.delivery_rate_sec, st.min_rtt);
  }
  const size_t budget = packetBudget(pass.maxUdp);
  Batch batch;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool more = false;
  bool refused = false;  // the socket refused a batch
  redundancy_.beginWrite();
  for (size_t total = 0;; ++total) {
    if (total >= budget) {
      more = true;
      break;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = writeOnePacket(pass, port_->sendBuffer() + batch.len, &ps.path, &pi);
    if (n < 0) {
      failWith(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    pass.inFlight += static_cast<uint64_t>(n);
    if (redundancy_.staging()) {
      redundancy_.packetWritten(port_->sendBuffer() + batch.len, static_cast<size_t>(n), fromNgAddr(ps.path.local),
                                fromNgAddr(ps.path.remote), static_cast<uint8_t>(pi.ecn));
    }
    if (!addToBatch(batch, ps.path, static_cast<uint8_t>(pi.ecn), static_cast<size_t>(n), pass.maxUdp)) {
      refused = true;
      break;
    }
  }
  if (!refused) refused = !flushBatch(batch);
  ngtcp2_conn_update_pkt_tx_time(conn_, pass.ts);
  repeatSmallWrite(pass, more || refused);
  updateTimer();
  if (more && pending_.empty()) scheduleWrite();
}

// After a write: whether what it sent goes out once more (redundant_send.h).
// `stoppedEarly`: the per-pass limit or a full socket ended it, not a lack
// of data.
void QuicConnection::repeatSmallWrite(const Pass& pass, bool stoppedEarly) {
  if (!redundancy_.enabled() || closed_) return;
  WriteSummary w;
  w.now = pass.ts;
  w.handshakeDone = handshakeDone_;
  w.carriedStreamData = pass.streamData;
  // Stream data still waiting means the congestion window or pacing stopped
  // the write (or the peer's connection credit did).
  bool dataLeft = pass.connBlocked;
  for (int64_t id : sendQueue_) {
    if (dataLeft) break;
    auto s = stream(id);
    dataLeft = s && s->hasUnsent();
  }
  w.applicationLimited = !stoppedEarly && !dataLeft;
  w.cwndLeft = ngtcp2_conn_get_cwnd_left(conn_);
  if (ngtcp2_tstamp due = redundancy_.endWrite(w)) armCopyTimer(due);
}

void QuicConnection::armCopyTimer(ngtcp2_tstamp due) {
  if (copyTimerAt_ != 0 && copyTimerAt_ <= due) return;
  copyTimerAt_ = due;
  copyTimer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
  copyTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier one, or closed
    if (auto self = weak.lock()) {
      self->copyTimerAt_ = 0;
      self->sendCopies();
    }
  });
}

void QuicConnection::sendCopies() {
  if (closed_) return;
  ngtcp2_tstamp next = 0;
  auto copies = redundancy_.takeDue(quicNow(), next);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  const platform::SockAddr remote = fromNgAddr(current->remote);
  for (auto& c : copies) {
    // Not into a full socket, a window bulk data has filled meanwhile, or a
    // path the connection has left.
    if (!pending_.empty() || ngtcp2_conn_get_cwnd_left(conn_) < c.data.size() || !(c.remote == remote)) {
      redundancy_.dropped(c);
      continue;
    }
    ngtcp2_path path{{sa(c.local), c.local.len}, {sa(c.remote), c.remote.len}, nullptr};
    send(c.data.data(), c.data.size(), c.data.size(), path, c.ecn);
  }
  if (next != 0) armCopyTimer(next);
}

// One packet into `out`, with stream data from the streams in turn: its
// length, 0 when there is nothing to send, or a fatal ngtcp2 error.
ngtcp2_ssize QuicConnection::writeOnePacket(Pass& pass, uint8_t* out, ngtcp2_path* path, ngtcp2_pkt_info* pi) {
  for (;;) {
    auto s = nextStreamToSend(pass);
    ngtcp2_vec vecs[16];
    QuicStream::Outgoing offered;
    if (s) offered = s->nextSend(vecs, 16);
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (offered.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, pi, out, pass.maxUdp, &taken, flags,
                                               s ? s->id() : -1, vecs, offered.nvec, pass.ts);
    if (s && taken >= 0) s->onSent(static_cast<size_t>(taken), offered);
    if (taken > 0) pass.streamData = true;
    switch (n) {
      case NGTCP2_ERR_WRITE_MORE:  // room left in the packet for another stream
        continue;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        onStreamBlocked(pass);
        continue;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        s->onSendShut();
        dropFromSendQueue();
        continue;
      default:
        if (n > 0 && s && taken >= 0) rotateSendQueue();
        return n;
    }
  }
}

std::shared_ptr<QuicStream> QuicConnection::nextStreamToSend(const Pass& pass) {
  while (!pass.connBlocked && !sendQueue_.empty()) {
    auto s = stream(sendQueue_.front());
    if (!s || !s->hasUnsent()) {
      dropFromSendQueue();
      continue;
    }
    if (sendQueue_.size() > 1) {
      // Small answers before bulk (send_order.h); the one chosen comes to
      // the front, where the writer's turn-taking and blocking find it.
      sendOrder_.bringForward(
          sendQueue_,
          [this](int64_t id) {
            auto q = stream(id);
            return q ? q->unsentBytes() : 0;
          },
          [this](int64_t id) {
            auto q = stream(id);
            return q && q->hasUnsent();
          });
      s = stream(sendQueue_.front());
    }
    // Bulk waits while the bottleneck's queue would fill (inflight_cap.h).
    if (s->unsentBytes() > SendOrder::kSmallBytes && pass.inFlight >= pass.bulkLimit) return nullptr;
    return s;
  }
  return nullptr;
}

void QuicConnection::dropFromSendQueue() {
  queued_.erase(sendQueue_.front());
  sendQueue_.pop_front();
}

// Round-robin between streams so one bulk transfer cannot starve others.
void QuicConnection::rotateSendQueue() {
  if (sendQueue_.size() < 2) return;
  sendQueue_.push_back(sendQueue_.front());
  sendQueue_.pop_front();
}

void QuicConnection::onStreamBlocked(Pass& pass) {
  if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
    pass.connBlocked = true;  // resumes when the peer's MAX_DATA arrives
    return;
  }
  // Resumes from the peer's MAX_STREAM_DATA (onStreamWindow).
  flowBlocked_.insert(sendQueue_.front());
  dropFromSendQueue();
}

// The packet of `len` bytes just written at sendBuffer()[batch.len] joins the
// batch, or the batch goes first when it cannot. False when the socket
// refused a send (the packet is lost then; loss recovery resends its frames).
bool QuicConnection::addToBatch(Batch& batch, const ngtcp2_path& path, uint8_t ecn, size_t len, size_t maxUdp) {
  uint8_t* buf = port_->sendBuffer();
  if (batch.count > 0 && (!ngtcp2_path_eq(&batch.path.path, &path) || ecn != batch.ecn || len > batch.segment)) {
    const size_t at = batch.len;
    if (!flushBatch(batch)) return false;
    std::memmove(buf, buf + at, len);
  }
  if (batch.count == 0) {
    ngtcp2_path_storage_init(&batch.path, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                             nullptr);
    batch.ecn = ecn;
    batch.segment = len;
  }
  batch.len += len;
  ++batch.count;
  // A shorter packet ends a GSO batch; so do its size limits.
  if (len < batch.segment || batch.count >= kMaxBatchPackets || batch.len + maxUdp > UdpPort::kSendBufferSize) {
    return flushBatch(batch);
  }
  return true;
}

bool QuicConnection::flushBatch(Batch& batch) {
  if (batch.len == 0) return true;
  bool ok = send(port_->sendBuffer(), batch.len, batch.segment, batch.path.path, batch.ecn);
  batch.len = 0;
  batch.count = 0;
  return ok;
}

// Re-arming the timer costs a timerfd_settime, which in a VM is the most
// expensive call on the data path. The expiry moves on every packet (loss
// detection, ack delay, idle), but mostly later: a wake-up already armed for
// an earlier time is kept, and when it fires early it re-arms for the real
// expiry. An expiry already due runs from the queue without a timer.
void QuicConnection::updateTimer() {
  if (closed_) return;
  adjustKeepAlive();
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;  // an armed wake-up finds nothing to do
  if (expiry <= quicNow()) {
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
  int rv = ngtcp2_conn_handle_expiry(conn_, quicNow());
  if (rv != 0) {
    failWith(rv);
    return;
  }
  writePackets();
}

namespace {

// `heardAt`: when a packet from the peer was last read (0: unknown), from
// which the idle timeout runs again.
OutageView outageView(ngtcp2_conn* conn, const ngtcp2_conn_stat& st, bool handshakeDone, ngtcp2_tstamp now,
                      ngtcp2_tstamp heardAt, ngtcp2_duration localIdle) {
  OutageView v;
  v.handshakeDone = handshakeDone;
  v.now = now;
  v.ptoCount = st.pto_count;
  v.lossTimer = st.loss_detection_timer;
  // ngtcp2 0.12 does not export its idle expiry; the negotiated timeout from
  // the last packet heard is a lower bound of it.
  ngtcp2_duration idle = localIdle;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn)) {
    if (remote->max_idle_timeout != 0 && (idle == 0 || remote->max_idle_timeout < idle)) idle = remote->max_idle_timeout;
  }
  v.idleExpiry = heardAt == 0 || idle == 0 ? UINT64_MAX : heardAt + idle;
  v.smoothedRtt = st.smoothed_rtt;
  v.latestRtt = st.latest_rtt;
  return v;
}

}  // namespace

void QuicConnection::adjustKeepAlive() {
  if (es_.outageProbeMs == 0) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  OutageView v = outageView(conn_, st, handshakeDone_, quicNow(), 0, 0);
  v.lastPeerData = lastPeerData_;
  const ngtcp2_duration usual = es_.keepAliveMs * NGTCP2_MILLISECONDS;
  const ngtcp2_duration want = keepAliveInterval(v, usual, es_.outageProbeMs * NGTCP2_MILLISECONDS);
  const bool outage = want != usual;
  if (outage == outageKeepAlive_) return;
  outageKeepAlive_ = outage;
  ngtcp2_conn_set_keep_alive_timeout(conn_, want);
}

// ngtcp2_conn_handle_expiry with the loss timer's own time makes ngtcp2 run
// its probe timeout now rather than later. What else that time touches was
// checked in ngtcp2 0.12: it is before the idle expiry (else IDLE_CLOSE,
// returned before anything changes) and after the handshake (no handshake
// timeout); the ack-delay, keep-alive and pacing timers it expires early
// only let an ACK, a PING or a packet go out sooner; lost packets kept for
// spurious-loss detection, retired connection IDs and an unanswered PMTU
// probe are let go sooner; it is more than two round trips out, so it is a
// probe timeout and not a time-threshold loss (no congestion event is dated
// in the future). Later calls with the real (earlier) time are fine: nothing
// asserts that these times only grow, and the probes are written with the
// real time, so the next timeout counts from them.
void QuicConnection::probeIfPeerReturned(const ngtcp2_conn_stat& before, const ngtcp2_path& path,
                                         ngtcp2_tstamp heardAt) {
  if (es_.outageProbeMs == 0 || !handshakeDone_ || closed_) return;
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  const bool acked = after.bytes_in_flight < before.bytes_in_flight || after.pto_count < before.pto_count;
  // Only for the path in use: a packet from a new address starts a path
  // validation, whose timers an early expiry would cut short.
  if (!ngtcp2_path_eq(ngtcp2_conn_get_path(conn_), &path)) return;
  const ngtcp2_tstamp now = quicNow();
  const ngtcp2_tstamp at = probeOnPeerReturn(
      outageView(conn_, after, handshakeDone_, now, heardAt, es_.idleTimeoutMs * NGTCP2_MILLISECONDS), acked,
      lastOutageProbe_, true);
  if (at == 0) return;
  lastOutageProbe_ = now;
  int rv = ngtcp2_conn_handle_expiry(conn_, at);
  // The packet did not restart the idle timer after all (ngtcp2 dropped it):
  // ngtcp2 checks that first and changes nothing; the real expiry decides.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return;
  if (rv != 0) {
    failWith(rv);
    return;
  }
  ++outageProbes_;
}

namespace {

// A point in ngtcp2's time as milliseconds from now ("none" when unset).
std::string fromNow(ngtcp2_tstamp t, ngtcp2_tstamp now) {
  if (t == UINT64_MAX || t == 0) return "none";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%+.1f ms", (static_cast<double>(t) - static_cast<double>(now)) / 1e6);
  return buf;
}

std::string millis(ngtcp2_duration d) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(d) / 1e6);
  return buf;
}

}  // namespace

std::string QuicConnection::describe() const {
  std::string out = server_ ? "server connection" : "client connection";
  if (closed_) return out + ": closed (" + closeReason_ + ")\n";
  if (conn_ == nullptr) return out + ": not started\n";
  const ngtcp2_tstamp now = quicNow();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto num = [](uint64_t v) { return std::to_string(v); };
  out += handshakeDone_ ? ": established" : ": in handshake";
  out += " | rtt " + millis(st.smoothed_rtt) + " ms (min " + millis(st.min_rtt) + ", latest " +
         millis(st.latest_rtt) + ", var " + millis(st.rttvar) + ")";
  char rates[96];
  std::snprintf(rates, sizeof(rates), ", delivery %.1f Mbit/s, pacing %.1f Mbit/s",
                static_cast<double>(st.delivery_rate_sec) * 8 / 1e6, st.pacing_rate * 8e9 / 1e6);
  out += " | cc " + std::string(congestionControlName(es_.ccAlgo)) + ", cwnd " + num(st.cwnd) + " B, ssthresh " +
         (st.ssthresh == UINT64_MAX ? "none" : num(st.ssthresh)) + ", in flight " + num(st.bytes_in_flight) + " B" +
         rates;
  out += " | pto count " + num(st.pto_count) + ", pto " + millis(ngtcp2_conn_get_pto(conn_)) +
         " ms, loss timer " + fromNow(st.loss_detection_timer, now) + ", early probes " + num(outageProbes_) +
         (outageKeepAlive_ ? ", outage keep-alive" : "");
  out += " | expiry " + fromNow(ngtcp2_conn_get_expiry(conn_), now) + ", timer " +
         (timerArmed_ ? "armed " + fromNow(armedExpiry_, now) : std::string("idle")) +
         (expiryPosted_ ? ", expiry posted" : "") + (writeScheduled_ ? ", write posted" : "");
  out += " | send credit " + num(ngtcp2_conn_get_max_data_left(conn_)) + " B, receive credit held " +
         std::to_string(creditHeld_) + " B";
  const uint64_t cap = inflightCap_.limit(st.delivery_rate_sec, st.min_rtt);
  out += " | bulk cap " + (cap == UINT64_MAX ? std::string("off") : num(cap) + " B");
  if (redundancy_.enabled()) {
    out += " | repeated writes " + num(redundancy_.writesRepeated()) + " (" + num(redundancy_.copiesQueued()) +
           " copies, " + num(redundancy_.bytesQueued()) + " B; not sent " + num(redundancy_.copiesDropped()) +
           "; over budget " + num(redundancy_.writesOverBudget()) + ")";
  }
  out += " | streams " + std::to_string(streams_.size()) + ", queued to send " + std::to_string(sendQueue_.size());
  if (waitingWritable_ || !pending_.empty()) {
    out += ", socket full (" + std::to_string(pending_.size()) + " B held)";
  }
  out += "\n";
  for (const auto& [id, s] : streams_) {
    const bool blocked = flowBlocked_.count(id) != 0;
    std::string state = s->describe();
    if (state.empty() && !blocked) continue;
    out += "  stream " + std::to_string(id) + ": " + (state.empty() ? "nothing outstanding" : state) +
           ", stream credit " + num(ngtcp2_conn_get_max_stream_data_left(conn_, id)) + " B" +
           (blocked ? ", flow blocked" : "") + (queued_.count(id) != 0 ? ", queued" : "") + "\n";
  }
  return out;
}

}  // namespace velorift
