#pragma once
// A client's first flight written by hand, for the address-validation tests
// and the handshake-flood bench: a real Initial (a ClientHello for
// velorift-rdp) from an ngtcp2 client connection that no engine runs, so the
// caller chooses its connection ID and token, sends it from any address and
// reads what the server answered.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/tls/tls_backend.h"

namespace velorift::test {

class InitialProbe {
 public:
  // `dcid` empty: a random one. `token`: what the Initial carries.
  InitialProbe(const std::shared_ptr<tls::ClientContext>& ctx, const std::vector<uint8_t>& dcid = {},
               const std::vector<uint8_t>& token = {});
  ~InitialProbe();
  InitialProbe(const InitialProbe&) = delete;
  InitialProbe& operator=(const InitialProbe&) = delete;

  bool ok() const { return conn_ != nullptr; }
  // The first datagram: one Initial, padded to at least 1200 bytes.
  std::vector<uint8_t> firstDatagram();
  // Hands the server's answer to the connection: ngtcp2's verdict (0, or
  // NGTCP2_ERR_DRAINING once the server closed).
  int read(const uint8_t* data, size_t len);
  // The transport error code of the server's CONNECTION_CLOSE, once read.
  uint64_t closeErrorCode() const;

 private:
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<tls::Session> tls_;
  ngtcp2_sockaddr_storage local_{}, remote_{};  // the path means nothing here
};

// A Retry's fields, or false when the datagram is no Retry.
struct RetryFields {
  std::vector<uint8_t> scid, token;
};
bool decodeRetry(const uint8_t* data, size_t len, RetryFields& out);
// The long-header packet type of a datagram's first packet (NGTCP2_PKT_*),
// or -1 for a short header or garbage.
int packetType(const uint8_t* data, size_t len);

}  // namespace velorift::test
