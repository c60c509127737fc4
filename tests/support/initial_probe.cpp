/*
 * Builds an ngtcp2 client connection with a TLS session and lets the caller move its packets by
 * hand. The constructor joins the two; firstDatagram() then writes the opening packet into a
 * buffer and read() feeds an answer back in, after which closeErrorCode() can be asked. No socket
 * is involved: both ends of the path are blank IPv4 addresses. Check ok() first, since the other
 * calls use the connection without testing it. The free functions at the end parse raw datagrams
 * and need no connection.
 */
#include "initial_probe.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstring>

#include <netinet/in.h>

namespace velorift::test {

namespace {

// ngtcp2 counts time in nanoseconds and its timestamps must not go backwards, hence the steady
// clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { tls::randomBytes(dest, len); }

// ngtcp2 asks here for each further connection ID; the ID and its stateless reset token are both
// random, and 0 reports success.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  tls::randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  tls::randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// The TLS side holds only the reference; this leads its crypto callbacks back to the connection
// stored in `user_data`.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

// Built on first use and shared by all probes. The packet protection and handshake work goes to
// ngtcp2's crypto helpers; only randomness and connection IDs are supplied here.
const ngtcp2_callbacks& callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
    c.decrypt = ngtcp2_crypto_decrypt_cb;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    c.rand = rand;
    c.get_new_connection_id = newConnectionId;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return c;
  }();
  return cb;
}

// The path points into the two addresses rather than copying them, so they must outlive it.
// Reading and writing use the same pair, which keeps the connection on one path.
ngtcp2_path path(ngtcp2_sockaddr_storage& local, ngtcp2_sockaddr_storage& remote) {
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(sockaddr_in)},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(sockaddr_in)},
                     nullptr};
}

}  // namespace

InitialProbe::InitialProbe(const std::shared_ptr<tls::ClientContext>& ctx, const std::vector<uint8_t>& dcid,
                           const std::vector<uint8_t>& token) {
  // The family marks the zeroed storage as IPv4, matching the sockaddr_in length that path()
  // gives.
  reinterpret_cast<sockaddr_in*>(&local_)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&remote_)->sin_family = AF_INET;
  ngtcp2_cid d, s;
  d.datalen = dcid.empty() ? 18 : dcid.size();
  if (dcid.empty()) tls::randomBytes(d.data, d.datalen);
  else std::memcpy(d.data, dcid.data(), dcid.size());
  s.datalen = 18;
  tls::randomBytes(s.data, s.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // ngtcp2_vec has a non-const pointer, hence the cast. An empty token gives length 0: an Initial
  // without one.
  settings.token = ngtcp2_vec{const_cast<uint8_t*>(token.data()), token.size()};
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  ngtcp2_path p = path(local_, remote_);
  if (ngtcp2_conn_client_new(&conn_, &d, &s, &p, NGTCP2_PROTO_VER_V1, &callbacks(), &settings, &params, nullptr,
                             nullptr) != 0) {
    conn_ = nullptr;
    return;
  }
  Error err;
  tls_ = tls::newClientSession(ctx, tls::kAlpn, err);
  // Without a session the connection is of no use; deleting it and clearing the pointer makes ok()
  // false and keeps the destructor from deleting it twice.
  if (!tls_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    return;
  }
  // Both directions are tied before any packet is written: TLS finds the connection through this
  // reference, and the connection gets the TLS handle below.
  tls_->connRef()->get_conn = getConn;
  tls_->connRef()->user_data = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->nativeHandle());
}

InitialProbe::~InitialProbe() {
  // Runs before the members are destroyed, so the connection goes while its TLS session still
  // exists.
  if (conn_) ngtcp2_conn_del(conn_);
}

std::vector<uint8_t> InitialProbe::firstDatagram() {
  std::vector<uint8_t> out(1452);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out.data(), out.size(), now());
  // A negative result is an error and 0 means nothing to send; both give an empty vector.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

int InitialProbe::read(const uint8_t* data, size_t len) {
  ngtcp2_path p = path(local_, remote_);
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, now());
}

uint64_t InitialProbe::closeErrorCode() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  return ccerr.error_code;
}

int packetType(const uint8_t* data, size_t len) {
  ngtcp2_pkt_hd hd;
  // The length is tested before the first byte is read. The top bit of that byte marks a long
  // header.
  if (len == 0 || (data[0] & 0x80) == 0 || ngtcp2_pkt_decode_hd_long(&hd, data, len) < 0) return -1;
  return hd.type;
}

bool decodeRetry(const uint8_t* data, size_t len, RetryFields& out) {
  if (packetType(data, len) != NGTCP2_PKT_RETRY) return false;
  // Flags, version, DCID length and DCID, SCID length and SCID, the token,
  // then the 16-byte integrity tag.
  size_t p = 5;
  // With both IDs 18 bytes long, this length is byte 5, the SCID length is byte 24, the SCID
  // starts at 25 and the token at 43; a 100-byte datagram then holds a 41-byte token.
  const size_t dcil = data[p++];
  p += dcil;
  if (p >= len) return false;
  const size_t scil = data[p++];
  // The SCID and the tag must both fit before anything is copied, so `out` is untouched when this
  // returns false.
  if (p + scil + 16 > len) return false;
  out.scid.assign(data + p, data + p + scil);
  p += scil;
  out.token.assign(data + p, data + len - 16);
  return true;
}

}  // namespace velorift::test
