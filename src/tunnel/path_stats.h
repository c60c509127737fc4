#pragma once
// What the carrier of a session (a QUIC connection) knows of its path.
#include <cstdint>

namespace velorift {

// Packet counts are cumulative, for this side's sending direction.
struct PathStats {
  double rttMs = 0;  // smoothed round-trip time; 0 before a sample
  uint64_t packetsSent = 0;
  uint64_t packetsLost = 0;  // declared lost by loss detection
};

}  // namespace velorift
