/*
 * Maps an ngtcp2 error to the way the connection ends, then puts a close on the wire.
 * connectionEnd decides from its arguments alone: a drained, dropped or timed-out connection
 * yields just a reason, while other errors also fill in the close to send. sendConnectionClose
 * needs a live ngtcp2_conn, because ngtcp2 builds the packet and names the path it goes out on.
 */
#include "tunnel/connection_end.h"

#include "tunnel/quic_types.h"
#include "tunnel/udp_port.h"

namespace velorift {

ConnectionEnd connectionEnd(int liberr, const ngtcp2_connection_close_error& peerClose, uint8_t tlsAlert,
                            const std::string& localFailure) {
  ConnectionEnd end;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      // The peer closed: nothing more goes to it.
      end.reason = "closed by the server";
      // QUIC carries a TLS alert as transport error 0x100 plus the alert number, hence the range
      // 0x100 to 0x1ff: 0x178 gives alert 120. An application close with the same number keeps the
      // general reason.
      if (peerClose.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && peerClose.error_code >= 0x100 &&
          peerClose.error_code < 0x200) {
        end.reason = "TLS handshake refused (alert " + std::to_string(peerClose.error_code - 0x100) + ")";
        if (peerClose.error_code - 0x100 == 120) end.reason += ": no_application_protocol";
      }
      return end;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      end.reason = "connection timed out";
      return end;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end.reason = "no answer from the server (handshake timed out)";
      return end;
    default:
      break;
  }
  end.sendClose = true;
  ngtcp2_connection_close_error_default(&end.close);
  // The alert travels separately because liberr says only that TLS failed, not why.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&end.close, tlsAlert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&end.close, liberr, nullptr, 0);
  }
  end.reason = localFailure.empty() ? std::string("connection failed: ") + ngtcp2_strerror(liberr) : localFailure;
  return end;
}

void sendConnectionClose(ngtcp2_conn* conn, UdpPort& port, bool server, const ngtcp2_connection_close_error& close) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, port.sendBuffer(), UdpPort::kSendBufferSize,
                                                      &close, quicNow());
  // Zero means ngtcp2 wrote nothing and a negative value is an error, so the buffer then holds no
  // packet.
  if (n <= 0) return;
  platform::SockAddr remote = fromNgAddr(ps.path.remote), local = fromNgAddr(ps.path.local);
  size_t sent = 0;
  port.send(remote, server ? &local : nullptr, static_cast<uint8_t>(pi.ecn), port.sendBuffer(), static_cast<size_t>(n),
            static_cast<size_t>(n), sent);
}

}  // namespace velorift
