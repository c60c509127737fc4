#pragma once
// How a connection ends when ngtcp2 reports an error: whether a
// CONNECTION_CLOSE goes to the peer (and which), and the reason the owner is
// told, in the words the client shows. The decision is a pure function
// (table-tested); sendConnectionClose writes and sends the packet.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

namespace velorift {

class UdpPort;

struct ConnectionEnd {
  bool sendClose = false;                      // tell the peer, with `close`
  ngtcp2_connection_close_error close{};
  std::string reason;
};

// `liberr`: ngtcp2's error. `peerClose`: the peer's CONNECTION_CLOSE (what
// a draining connection was told). `tlsAlert`: the alert of a TLS failure.
// `localFailure`: the TLS session's own account of why it refused the peer
// (empty when none), which says more than ngtcp2's error.
ConnectionEnd connectionEnd(int liberr, const ngtcp2_connection_close_error& peerClose, uint8_t tlsAlert,
                            const std::string& localFailure);

// Writes `close` for `conn` into the port's buffer and sends it once; what
// the socket refuses is not retried (the peer's idle timeout covers it).
// `server`: the packet names its source address.
void sendConnectionClose(ngtcp2_conn* conn, UdpPort& port, bool server, const ngtcp2_connection_close_error& close);

}  // namespace velorift
