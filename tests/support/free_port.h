#pragma once
// Port numbers for the tunnel under test.
#include <cstdint>

namespace support {

// A port number free for UDP and for TCP on every address (the tunnel listens
// on both), drawn at random below the range the OS hands out to outgoing
// connections and to port-0 binds: a number from that range can be taken by
// any other test's connection between the pick and the tunnel's start.
uint16_t freeTunnelPort();

}  // namespace support
