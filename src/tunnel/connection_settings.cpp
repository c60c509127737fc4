#include "tunnel/connection_settings.h"

#include "platform/udp.h"
#include "tunnel/stateless_reset.h"

namespace velorift {

void transportSettings(const EngineSettings& es, ngtcp2_tstamp now, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = es.ccAlgo;
  s.max_window = es.maxConnectionWindow > es.connectionWindow ? es.maxConnectionWindow : 0;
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
  s.handshake_timeout = es.handshakeTimeoutMs * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = es.streamWindow;
  p.initial_max_stream_data_bidi_remote = es.streamWindow;
  p.initial_max_stream_data_uni = 64 * 1024;
  p.initial_max_data = es.connectionWindow;
  p.initial_max_streams_bidi = 256;
  p.initial_max_streams_uni = 3;
  p.max_idle_timeout = es.idleTimeoutMs * NGTCP2_MILLISECONDS;
  // Our receive buffers take 2 KiB per datagram.
  p.max_udp_payload_size = platform::UdpRecvBatch::kBufferSize;
  p.active_connection_id_limit = 4;
}

bool serverTransportParams(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retryOdcid, const ngtcp2_cid& scid,
                           ngtcp2_settings& s, ngtcp2_transport_params& p) {
  if (retryOdcid) {
    // The client came back with a valid Retry token: the ID its first
    // Initial went to and the one the Retry gave it go into the transport
    // parameters. Its address is validated, so the anti-amplification limit
    // is lifted.
    p.original_dcid = *retryOdcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  return statelessResetToken(scid, p.stateless_reset_token);
}

RedundancyLimits redundancyLimits(const EngineSettings& es) {
  RedundancyLimits l;
  l.delay = es.redundancyMs * NGTCP2_MILLISECONDS;
  l.transmissions = es.transmissions;
  return l;
}

ParityLimits parityLimits(const EngineSettings& es) {
  ParityLimits l;
  l.enabled = es.parity;
  return l;
}

}  // namespace velorift
