#include "tunnel/stateless_reset.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "tunnel/tls/tls_backend.h"

namespace velorift {

namespace {

constexpr size_t kResetSecretLen = 32;

const uint8_t* resetSecret() {
  static const auto secret = [] {
    std::array<uint8_t, kResetSecretLen> s{};
    tls::randomBytes(s.data(), s.size());
    return s;
  }();
  return secret.data();
}

}  // namespace

bool statelessResetToken(const ngtcp2_cid& cid, uint8_t* token) {
  return ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), kResetSecretLen, &cid) == 0;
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
  if (!statelessResetToken(cid, token)) return 0;
  uint8_t rand[64];
  const size_t randLen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  tls::randomBytes(rand, randLen);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, outLen, token, rand, randLen);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace velorift
