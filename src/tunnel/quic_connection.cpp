#include "tunnel/quic_connection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tunnel/connection_end.h"
#include "tunnel/connection_settings.h"
#include "tunnel/packet_batch.h"
#include "tunnel/stateless_reset.h"

namespace velorift {

namespace {

constexpr size_t kMaxPacketsPerPass = 120;  // then let reads in

}  // namespace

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

  // The qlog stream only for its count of sent and lost packets.
  static void qlogWrite(void* ud, uint32_t, const void* data, size_t len) {
    self(ud)->packets_.onQlogEvent(std::string_view(static_cast<const char*>(data), len));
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
  if (!statelessResetToken(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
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
  auto s = std::make_shared<QuicStream>(shared_from_this(), id);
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
  outage_.peerData();
  s->deliver(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
}

void QuicConnection::onStreamAcked(int64_t id, uint64_t offset, uint64_t len) {
  scheduler_.delivered(len);
  if (auto s = stream(id)) {
    s->acked(offset, len);
    countLosses(*s);
  }
}

// A lost packet's data is acknowledged once its retransmission is, so the
// stream's loss count is read then, and a last time when it closes.
void QuicConnection::countLosses(QuicStream& s) {
  if (!copies_.enabled()) return;
  const uint64_t n = s.lossesSince(ngtcp2_conn_get_stream_loss_count(conn_, s.id()));
  if (n > 0) copies_.lost(n, quicNow());
}

void QuicConnection::onStreamClose(int64_t id) {
  scheduler_.remove(id);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    auto s = it->second;
    countLosses(*s);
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
  if (!scheduler_.unblock(id)) return;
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
      ccAlgo_(es.ccAlgo),
      expiry_(io),
      outage_(es.outageProbeMs * NGTCP2_MILLISECONDS, es.keepAliveMs * NGTCP2_MILLISECONDS,
              es.idleTimeoutMs * NGTCP2_MILLISECONDS),
      copies_(io, redundancyLimits(es), parityLimits(es)) {}

PathStats QuicConnection::pathStats() const {
  PathStats p;
  if (conn_ != nullptr) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.first_rtt_sample_ts != UINT64_MAX) p.rttMs = static_cast<double>(st.smoothed_rtt) / 1e6;
  }
  p.packetsSent = packets_.sent;
  p.packetsLost = packets_.lost;
  return p;
}

QuicConnection::~QuicConnection() {
  for (auto& [id, s] : streams_) s->closed();
  if (conn_) ngtcp2_conn_del(conn_);
}

// The TLS session, and what the connection's own objects need of the
// ngtcp2 connection now that it exists.
void QuicConnection::setupTls(std::unique_ptr<tls::Session> session) {
  tls_ = std::move(session);
  ngtcp2_crypto_conn_ref* ref = tls_->connRef();
  ref->get_conn = ConnCallbacks::getConn;
  ref->user_data = this;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->nativeHandle());
  outage_.start(conn_);
  copies_.attach(conn_, port_, server(), weak_from_this());
  expiry_.bind(weak_from_this(), [this] { onTimer(); });
}

std::shared_ptr<QuicConnection> QuicConnection::acceptServer(asio::io_context& io, ConnectionOwner& owner,
                                                             const std::shared_ptr<UdpPort>& port,
                                                             const std::shared_ptr<tls::ServerContext>& tlsCtx,
                                                             const ngtcp2_pkt_hd& hd,
                                                             const platform::UdpDatagram& first,
                                                             const ngtcp2_cid* retryOdcid,
                                                             const EngineSettings& es, Error& err) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(io, owner, port, es));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  transportSettings(es, quicNow(), settings, params);
  // Loss for the operator's session table. ngtcp2 formats every packet for
  // its qlog, which costs CPU per packet, so the client (which shows no
  // table) goes without.
  settings.qlog.write = ConnCallbacks::qlogWrite;
  ngtcp2_cid scid;
  scid.datalen = kConnectionIdLen;
  tls::randomBytes(scid.data, kConnectionIdLen);
  if (!serverTransportParams(hd, retryOdcid, scid, settings, params)) {
    err = "stateless reset token";
    return nullptr;
  }
  ngtcp2_path_storage path;
  ngtcp2_path_storage_init(&path, ngAddr(first.local), static_cast<ngtcp2_socklen>(first.local.len), ngAddr(first.remote),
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
  transportSettings(es, quicNow(), settings, params);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kConnectionIdLen;
  scid.datalen = kConnectionIdLen;
  tls::randomBytes(dcid.data, kConnectionIdLen);
  tls::randomBytes(scid.data, kConnectionIdLen);
  ngtcp2_path_storage path;
  ngtcp2_path_storage_init(&path, ngAddr(local), static_cast<ngtcp2_socklen>(local.len), ngAddr(remote),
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
  if (server()) ids.push_back(*ngtcp2_conn_get_client_initial_dcid(conn_));
  return ids;
}

void QuicConnection::onDatagram(const platform::UdpDatagram& d) {
  if (closed_) return;
  const ngtcp2_tstamp now = quicNow();
  if (parity::isParity(d.data, d.len)) {
    std::vector<uint8_t> lost;
    if (!repair_.repair(d.data, d.len, now, lost)) return;
    platform::UdpDatagram rebuilt = d;
    rebuilt.data = lost.data();
    rebuilt.len = lost.size();
    readDatagram(rebuilt);
    return;
  }
  repair_.received(d.data, d.len, now);
  readDatagram(d);
}

void QuicConnection::readDatagram(const platform::UdpDatagram& d) {
  ngtcp2_path path{{ngAddr(d.local), static_cast<ngtcp2_socklen>(d.local.len)},
                   {ngAddr(d.remote), static_cast<ngtcp2_socklen>(d.remote.len)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  pi.ecn = d.ecn;
  const ngtcp2_tstamp ts = quicNow();
  outage_.beginRead(conn_, ts);
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, ts);
  if (rv == 0 && !closed_) rv = outage_.endRead(conn_, handshakeDone_, path, quicNow());
  if (rv != 0) {
    failWith(rv);
    return;
  }
  if (closed_) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  scheduler_.onAck(ts, st.delivery_rate_sec, st.min_rtt, st.congestion_recovery_start_ts);
  backlog_.onAck(st.delivery_rate_sec, st.min_rtt);
  scheduleWrite();
}

void QuicConnection::failWith(int liberr) {
  if (closed_) return;
  ngtcp2_connection_close_error peerClose;
  ngtcp2_conn_get_connection_close_error(conn_, &peerClose);
  const ConnectionEnd end = connectionEnd(liberr, peerClose, ngtcp2_conn_get_tls_alert(conn_),
                                          tls_ ? tls_->localFailure() : std::string());
  if (end.sendClose) sendConnectionClose(conn_, *port_, server(), end.close);
  terminate(end.reason);
}

void QuicConnection::close(uint64_t code) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  sendConnectionClose(conn_, *port_, server(), ccerr);
  terminate("closed");
}

void QuicConnection::terminate(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  expiry_.cancel();
  copies_.stop();
  auto self = shared_from_this();  // the owner may drop its reference below
  earlyStreams_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  scheduler_.clear();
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
  scheduler_.add(s.id());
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
  auto s = std::make_shared<QuicStream>(shared_from_this(), id);
  streams_[id] = s;
  return s;
}

bool QuicConnection::sendOnUniStream(const std::string& data) {
  if (closed_) return false;
  int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return false;
  auto s = std::make_shared<QuicStream>(shared_from_this(), id);
  streams_[id] = s;
  s->write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  s->finish();
  return true;
}

Error QuicConnection::migrateTo(std::shared_ptr<UdpPort> port) {
  if (!conn_ || server() || closed_) return std::string("no client connection to move");
  const platform::SockAddr& local = port->local();
  ngtcp2_path path{{ngAddr(local), static_cast<ngtcp2_socklen>(local.len)}, ngtcp2_conn_get_path(conn_)->remote, nullptr};
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, quicNow());
  if (rv != 0) return std::string("cannot move the connection: ") + ngtcp2_strerror(rv);
  // A batch the old socket refused goes with it; loss recovery resends it.
  // Copies of packets sent from the old socket stay behind.
  copies_.moveTo(port);
  port_ = std::move(port);
  scheduleWrite();
  return std::nullopt;
}

uint64_t QuicConnection::minRtt() const {
  if (!conn_) return UINT64_MAX;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.min_rtt;
}

size_t QuicConnection::packetBudget(size_t maxUdp) const {
  // What the congestion controller's pacing allows now, then reads get in.
  const size_t quantum = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / maxUdp);
  return std::min(kMaxPacketsPerPass, std::max<size_t>(quantum, 2));
}

void QuicConnection::writePackets() {
  if (closed_) return;
  if (port_->blocked()) {
    port_->notifyWhenWritable(weak_from_this());
    return;
  }
  const ngtcp2_tstamp ts = quicNow();
  const size_t maxUdp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    scheduler_.beginPass(ts, st.bytes_in_flight, st.cwnd, maxUdp, st.min_rtt);
  }
  const size_t budget = packetBudget(maxUdp);
  PacketBatch batch(*port_, server(), weak_from_this());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool more = false;
  bool refused = false;  // the socket refused a batch
  size_t streamPackets = 0;  // packets that carried new stream data
  copies_.beginWrite(handshakeDone_);
  for (size_t total = 0;; ++total) {
    if (total >= budget) {
      more = true;
      break;
    }
    ngtcp2_pkt_info pi{};
    uint8_t* out = batch.next();
    bool streamData = false;
    ngtcp2_ssize n = writeOnePacket(out, copies_.packetRoom(maxUdp), ts, &ps.path, &pi, streamData);
    if (n < 0) {
      failWith(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    if (streamData) ++streamPackets;
    scheduler_.packetSent(static_cast<uint64_t>(n));
    copies_.packetWritten(out, static_cast<size_t>(n), fromNgAddr(ps.path.local), fromNgAddr(ps.path.remote),
                          static_cast<uint8_t>(pi.ecn));
    if (!batch.add(ps.path, static_cast<uint8_t>(pi.ecn), static_cast<size_t>(n), maxUdp)) {
      refused = true;
      break;
    }
    // A group's parity right behind it, so the receiver rebuilds a lost
    // member before its ACKs can tell ngtcp2 of the loss.
    for (const auto& p : copies_.parityReady(ts)) {
      std::memcpy(batch.next(), p.data.data(), p.data.size());
      if (!batch.add(ps.path, p.ecn, p.data.size(), maxUdp)) refused = true;
    }
    if (refused) break;
  }
  if (!refused) refused = !batch.flush();
  if (batch.noRoute()) localPathFailed();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  endWrite(ts, streamPackets, more || refused);
  updateTimer();
  if (more && !refused) scheduleWrite();
}

// One packet into `out`, with stream data from the streams in turn: its
// length, 0 when there is nothing to send, or a fatal ngtcp2 error.
ngtcp2_ssize QuicConnection::writeOnePacket(uint8_t* out, size_t maxUdp, ngtcp2_tstamp ts, ngtcp2_path* path,
                                            ngtcp2_pkt_info* pi, bool& streamData) {
  for (;;) {
    auto s = scheduler_.next();
    ngtcp2_vec vecs[16];
    QuicStream::Outgoing offered;
    if (s) offered = s->nextSend(vecs, 16);
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (offered.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, pi, out, maxUdp, &taken, flags, s ? s->id() : -1, vecs,
                                               offered.nvec, ts);
    if (s && taken >= 0) s->onSent(static_cast<size_t>(taken), offered);
    if (taken > 0) streamData = true;
    switch (n) {
      case NGTCP2_ERR_WRITE_MORE:  // room left in the packet for another stream
        continue;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        scheduler_.blocked(ngtcp2_conn_get_max_data_left(conn_) == 0);
        continue;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        s->onSendShut();
        scheduler_.shut();
        continue;
      default:
        if (n > 0 && s && taken >= 0) scheduler_.served();
        return n;
    }
  }
}

// After a write: whether what it sent goes out once more (redundant_send.h).
// `stoppedEarly`: the per-pass limit or a full socket ended it, not a lack
// of data.
void QuicConnection::endWrite(ngtcp2_tstamp ts, size_t streamPackets, bool stoppedEarly) {
  if (!copies_.enabled() || closed_) return;
  WriteSummary w;
  w.now = ts;
  w.handshakeDone = handshakeDone_;
  w.streamPackets = streamPackets;
  // Stream data still waiting means the congestion window or pacing stopped
  // the write (or the peer's connection credit did).
  w.applicationLimited = !stoppedEarly && !scheduler_.dataLeft();
  w.cwndLeft = ngtcp2_conn_get_cwnd_left(conn_);
  copies_.endWrite(w);
}

// Not from inside the write pass: the owner may replace the port whose
// buffer the pass writes into.
void QuicConnection::localPathFailed() {
  if (pathFailPosted_) return;
  pathFailPosted_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->pathFailPosted_ = false;
    if (!self->closed_) self->owner_.onLocalPathFailed(*self);
  });
}

// The keep-alive first: it moves the expiry (outage_recovery.h).
void QuicConnection::updateTimer() {
  if (closed_) return;
  const ngtcp2_tstamp now = quicNow();
  outage_.adjustKeepAlive(conn_, handshakeDone_, now);
  expiry_.update(std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(conn_), scheduler_.bulkResumeAt()), now);
}

void QuicConnection::onTimer() {
  if (closed_) return;
  const ngtcp2_tstamp now = quicNow();
  const size_t ptoBefore = ptoCount();
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    failWith(rv);
    return;
  }
  // A probe timeout while stream data waits for its ACK: the tail of what
  // was sent is lost (every transmission of it), a loss ngtcp2's per-stream
  // count misses (the probe carries the data again, and once the probe is
  // acknowledged the lost packet's frames count as delivered). For an
  // interactive stream that is nearly every loss.
  if (copies_.enabled() && handshakeDone_ && ptoCount() > ptoBefore && scheduler_.awaitsAck()) copies_.lost(1, now);
  writePackets();
}

size_t QuicConnection::ptoCount() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.pto_count;
}

}  // namespace velorift
