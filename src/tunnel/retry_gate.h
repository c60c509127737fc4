#pragma once
// Address validation of new connections with a QUIC Retry (RFC 9000 section
// 8.1.2). Stateless: a flood of forged Initials costs the server one small
// packet each instead of a handshake and the state of a half-open
// connection. The tokens are sealed with a secret drawn per run, so a token
// never outlives the run that issued it.
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/udp.h"

namespace velorift {

class RetryGate {
 public:
  RetryGate();

  enum class Token {
    None,     // no Retry token: the client's address is not validated yet
    Valid,    // issued by this run to this address and connection ID, in time
    Refused,  // a Retry token that is forged, expired or for another address
  };
  // Checks the token of a client Initial (`hd` as ngtcp2_accept decoded it)
  // sent from `remote`. When Valid, `odcid` gets the connection ID the
  // client's first Initial, the one the Retry answered, was sent to.
  Token check(const ngtcp2_pkt_hd& hd, const platform::SockAddr& remote, ngtcp2_duration lifetime,
              ngtcp2_tstamp now, ngtcp2_cid& odcid) const;

  // Writes the Retry answering the Initial `hd` from `remote`: a new
  // connection ID for the client to use, and a token binding it to the
  // address. Returns its length, 0 on failure.
  size_t writeRetry(const ngtcp2_pkt_hd& hd, const platform::SockAddr& remote, ngtcp2_tstamp now, uint8_t* out,
                    size_t outLen) const;

  // The answer to a refused token: an Initial carrying CONNECTION_CLOSE
  // with INVALID_TOKEN, written without any connection state. Returns its
  // length, 0 on failure.
  static size_t writeInvalidTokenClose(const ngtcp2_pkt_hd& hd, uint8_t* out, size_t outLen);

 private:
  std::array<uint8_t, 32> secret_{};
};

}  // namespace velorift
