#pragma once
// What the engine settings mean for one connection: ngtcp2's settings
// (congestion control, receive windows, handshake timeout), the transport
// parameters offered to the peer, and the limits of repeated sends. Server
// and client alike; the server adds what the client's first packet decides.
#include <ngtcp2/ngtcp2.h>

#include "tunnel/engine_settings.h"
#include "tunnel/parity_send.h"
#include "tunnel/redundant_send.h"

namespace velorift {

// `now`: the connection's start (ngtcp2 time).
void transportSettings(const EngineSettings& es, ngtcp2_tstamp now, ngtcp2_settings& s, ngtcp2_transport_params& p);

// Server: the IDs the client checks in the parameters (RFC 9000 section
// 7.3), from its first packet `hd` (`retryOdcid`: where its Initial went
// before a Retry, null without one), and the stateless reset token of the
// server's own ID `scid`. False when that token cannot be made.
bool serverTransportParams(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retryOdcid, const ngtcp2_cid& scid,
                           ngtcp2_settings& s, ngtcp2_transport_params& p);

RedundancyLimits redundancyLimits(const EngineSettings& es);
ParityLimits parityLimits(const EngineSettings& es);

}  // namespace velorift
