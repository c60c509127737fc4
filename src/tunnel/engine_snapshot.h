#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace velorift {

// What an engine holds at one moment (tests check that nothing leaks).
struct EngineSnapshot {
  size_t connections = 0;
  size_t openStreams = 0;  // streams ngtcp2 still counts as open
  int64_t creditHeld = 0;  // received bytes whose credit has not come back
  uint64_t streamsLeft = 0;  // client: streams the current connection may still open
  std::string detail;        // QuicConnection::describe() of each connection
  // Server: connections whose handshake is not complete (accepted or
  // waiting for their turn), and what address validation did this run.
  size_t halfOpen = 0;
  uint64_t retriesSent = 0;
  uint64_t tokensRefused = 0;  // Retry tokens forged, expired or for another address
  // Server, TCP path: open TLS connections, and those still in their
  // handshake.
  size_t tcpConnections = 0;
  size_t tcpHandshakes = 0;
};

}  // namespace velorift
