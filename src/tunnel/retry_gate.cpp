/*
 * Answers client Initials without storing anything per client: what a later check needs travels in
 * the token, sealed with secret_. writeRetry issues a token with a fresh connection ID, and check
 * opens it when the client returns with both. A token that fails the check can be answered with
 * writeInvalidTokenClose.
 */
#include "tunnel/retry_gate.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "tunnel/quic_types.h"
#include "tunnel/tls/tls_backend.h"

namespace velorift {

RetryGate::RetryGate() { tls::randomBytes(secret_.data(), secret_.size()); }

RetryGate::Token RetryGate::check(const ngtcp2_pkt_hd& hd, const platform::SockAddr& remote,
                                  ngtcp2_duration lifetime, ngtcp2_tstamp now, ngtcp2_cid& odcid) const {
  // This server issues no NEW_TOKEN tokens: anything without the Retry
  // token's mark is as good as none (RFC 9000 section 8.1.3).
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return Token::None;
  // hd.dcid must be the connection ID writeRetry chose, since the client's second Initial is sent
  // to it and the token was sealed over it.
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                       hd.version, ngAddr(remote), static_cast<ngtcp2_socklen>(remote.len), &hd.dcid,
                                       lifetime, now) != 0) {
    return Token::Refused;
  }
  return Token::Valid;
}

size_t RetryGate::writeRetry(const ngtcp2_pkt_hd& hd, const platform::SockAddr& remote, ngtcp2_tstamp now,
                             uint8_t* out, size_t outLen) const {
  ngtcp2_cid scid;
  scid.datalen = kConnectionIdLen;
  tls::randomBytes(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLen =
      ngtcp2_crypto_generate_retry_token(token, secret_.data(), secret_.size(), hd.version, ngAddr(remote),
                                         static_cast<ngtcp2_socklen>(remote.len), &scid, &hd.dcid, now);
  if (tokenLen < 0) return 0;
  // The client's source ID becomes the destination here. Its original destination ID is not sent
  // in the clear but enters the Retry's integrity tag, which the client verifies.
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, outLen, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                             static_cast<size_t>(tokenLen));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Static because it needs no secret_: Initial keys derive from hd.dcid, which both sides know.
size_t RetryGate::writeInvalidTokenClose(const ngtcp2_pkt_hd& hd, uint8_t* out, size_t outLen) {
  // Keys of the client's Initial: from the connection ID it sent it to.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out, outLen, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_INVALID_TOKEN, nullptr, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace velorift
