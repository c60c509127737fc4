// How a connection ends for each error ngtcp2 reports: what the peer is
// told and the reason the client shows.
#include "tunnel/connection_end.h"

#include <gtest/gtest.h>

namespace velorift {
namespace {

// Builds the close a peer would have sent, as ngtcp2 hands it over. The defaults go in first, so
// only the type and code differ between cases and no other field is left uninitialised.
ngtcp2_connection_close_error peerClose(uint8_t type, uint64_t code) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  e.type = static_cast<ngtcp2_connection_close_error_code_type>(type);
  e.error_code = code;
  return e;
}

TEST(ConnectionEnd, EachErrorEndsWithItsReasonAndOnlyLocalFailuresTellThePeer) {
  constexpr uint8_t kTransport = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
  constexpr uint8_t kApplication = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  struct Case {
    const char* name;
    int liberr;
    // Decides the reason only in the NGTCP2_ERR_DRAINING rows; the others pass a transport close
    // with code 0. The type matters as much as the code: 0x100 + 120 reads as alert 120 in a
    // transport close, but as a plain "closed by the server" in an application close.
    ngtcp2_connection_close_error peer;
    // The local TLS alert, nonzero only in the NGTCP2_ERR_CRYPTO rows: 42 must go out as
    // NGTCP2_CRYPTO_ERROR | 42, which is 0x12a.
    uint8_t alert;
    // When not empty, this text replaces the general "connection failed: ..." reason, while the
    // close code sent to the peer stays the same.
    std::string localFailure;
    bool sendClose;
    uint64_t closeCode;  // when sendClose
    std::string reason;
  };
  // Library wording is taken from ngtcp2_strerror, so these rows don't depend on its exact text.
  const std::vector<Case> cases = {
      {"peer closed", NGTCP2_ERR_DRAINING, peerClose(kApplication, 0), 0, "", false, 0, "closed by the server"},
      {"peer refused the handshake", NGTCP2_ERR_DRAINING, peerClose(kTransport, 0x100 + 40), 0, "", false, 0,
       "TLS handshake refused (alert 40)"},
      {"peer offers no common protocol", NGTCP2_ERR_DRAINING, peerClose(kTransport, 0x100 + 120), 0, "", false, 0,
       "TLS handshake refused (alert 120): no_application_protocol"},
      {"peer's transport error", NGTCP2_ERR_DRAINING, peerClose(kTransport, NGTCP2_PROTOCOL_VIOLATION), 0, "", false,
       0, "closed by the server"},
      {"an application code in the TLS range", NGTCP2_ERR_DRAINING, peerClose(kApplication, 0x100 + 120), 0, "",
       false, 0, "closed by the server"},
      {"idle", NGTCP2_ERR_IDLE_CLOSE, peerClose(kTransport, 0), 0, "", false, 0, "connection timed out"},
      {"dropped", NGTCP2_ERR_DROP_CONN, peerClose(kTransport, 0), 0, "", false, 0, "connection timed out"},
      {"handshake timeout", NGTCP2_ERR_HANDSHAKE_TIMEOUT, peerClose(kTransport, 0), 0, "", false, 0,
       "no answer from the server (handshake timed out)"},
      {"TLS failure: its alert goes to the peer", NGTCP2_ERR_CRYPTO, peerClose(kTransport, 0), 42, "", true,
       NGTCP2_CRYPTO_ERROR | 42, std::string("connection failed: ") + ngtcp2_strerror(NGTCP2_ERR_CRYPTO)},
      {"TLS failure the session explains", NGTCP2_ERR_CRYPTO, peerClose(kTransport, 0), 42,
       "server certificate does not match --pin-sha256", true, NGTCP2_CRYPTO_ERROR | 42,
       "server certificate does not match --pin-sha256"},
      {"protocol violation", NGTCP2_ERR_PROTO, peerClose(kTransport, 0), 0, "", true, NGTCP2_PROTOCOL_VIOLATION,
       std::string("connection failed: ") + ngtcp2_strerror(NGTCP2_ERR_PROTO)},
      {"flow control", NGTCP2_ERR_FLOW_CONTROL, peerClose(kTransport, 0), 0, "", true, NGTCP2_FLOW_CONTROL_ERROR,
       std::string("connection failed: ") + ngtcp2_strerror(NGTCP2_ERR_FLOW_CONTROL)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ConnectionEnd end = connectionEnd(tc.liberr, tc.peer, tc.alert, tc.localFailure);
    EXPECT_EQ(tc.reason, end.reason);
    EXPECT_EQ(tc.sendClose, end.sendClose);
    // Rows that send nothing hold 0 as a filler in closeCode, so the close is compared only when
    // one is due.
    if (tc.sendClose) {
      EXPECT_EQ(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, end.close.type);
      EXPECT_EQ(tc.closeCode, end.close.error_code);
    }
  }
}

}  // namespace
}  // namespace velorift
