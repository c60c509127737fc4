#pragma once
// How the engine runs its connections: a value handed to each run (the
// tunnel's Start, the client's options, the bench, tests), never a
// process-wide default.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velorift {

// Past this many half-open connections (handshake not complete, or waiting
// for its turn) the server validates a new client's address with a Retry
// before doing any handshake work for it. Below it no Retry: it costs the
// client a round trip.
inline constexpr size_t kRetryThreshold = 64;

struct EngineSettings {
  // BBR (v1) by measurement (bench/lossy/README.md): on an emulated 50 ms /
  // 100 Mbit/s path with 2-5 % random loss it moved bulk data at 0.9-1.0x
  // kernel BBR TCP, where CUBIC and Reno (loss-based) manage 1-5 Mbit/s.
  // ngtcp2 0.12's BBRv2 backs off at 2 % loss by design and now and then sat
  // at a window of 13-22 KB for tens of seconds on a lossy link; BBR never did.
  ngtcp2_cc_algo ccAlgo = NGTCP2_CC_ALGO_BBR;
  uint64_t idleTimeoutMs = 45000;
  uint64_t keepAliveMs = 15000;
  uint64_t handshakeTimeoutMs = 10000;
  // Receive windows. A stream's window is fixed (see transportSettings in
  // connection_settings.cpp): one sender may run this far ahead of its
  // reader; what all streams together may buffer stays bounded by the
  // connection window, which starts at connectionWindow and may grow to
  // maxConnectionWindow (no growth when that is not larger). On a lossy
  // path the window counts from the oldest missing byte, and it moves on
  // only once that byte's retransmission has arrived and the update has
  // come back (ngtcp2 sends one when half the window is free): about two
  // round trips of data, three or more when the retransmission is lost
  // too. 4 MiB capped a 150 ms path at 2 % loss at 44-48 Mbit/s and 50 ms at
  // 10 % at 64-74 (the same run with 16 MiB: 66-71 and 77-87, bench/README.md).
  uint64_t streamWindow = 16 * 1024 * 1024;
  uint64_t connectionWindow = 16 * 1024 * 1024;
  uint64_t maxConnectionWindow = 24 * 1024 * 1024;
  // Coming back after an outage (see outage_recovery.h): while the peer has
  // left a probe unanswered, a keep-alive PING at least this often, and a
  // probe at once when the peer is heard again. 0: off (QUIC's own back-off).
  // The link comes back at any point between two PINGs, so this is most of
  // what the first crossing waits: 100 ms against 400 brought the echo back
  // 0.12-0.16 s after outages of 2-10 s instead of 0.24-0.38 (medians), for
  // 0.7 KB/s each way while the link is down (bench/lossy/README.md).
  uint64_t outageProbeMs = 100;
  // Server: see kRetryThreshold (0: every new connection gets a Retry).
  size_t retryThreshold = kRetryThreshold;
  // How long a Retry token is good for: the client sends it back at once,
  // so a few seconds cover its retransmissions on a slow path.
  uint64_t retryTokenLifetimeMs = 10000;
  // Small interactive writes sent more than once (see redundant_send.h):
  // their copies are spread over this long after the original. 0: off.
  uint64_t redundancyMs = 5;
  // How many times such a write goes out: 0 as the connection's measured
  // loss asks (loss_estimate.h), 1 to 4 always that many.
  int transmissions = 0;
  // Parity for the interactive writes the copies leave alone (parity_send.h),
  // on while copies are.
  bool parity = true;
};

// The programs' switches, each into its field; false on a bad value.
// --cc: reno, cubic, bbr or bbr2.
bool parseCongestionControl(const std::string& name, ngtcp2_cc_algo& out);
// --outage-probe-ms: 0 (off) to 10000.
bool parseOutageProbe(const std::string& ms, EngineSettings& es);
// --redundancy-ms: 0 (off) to 100.
bool parseRedundancy(const std::string& ms, EngineSettings& es);
// --transmissions: "auto" (0) or 1 to 4.
bool parseTransmissions(const std::string& n, EngineSettings& es);
// --parity: on or off.
bool parseParity(const std::string& v, EngineSettings& es);
// --retry-threshold: 0 to 999999.
bool parseRetryThreshold(const std::string& n, EngineSettings& es);
// The name parseCongestionControl takes for `algo`.
const char* congestionControlName(ngtcp2_cc_algo algo);

}  // namespace velorift
