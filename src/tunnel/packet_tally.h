#pragma once
// Packets sent and packets declared lost on one QUIC connection. ngtcp2
// reports losses only through its qlog stream, so the connection hands each
// qlog event here and keeps nothing else of it.
#include <cstdint>
#include <string_view>

namespace velorift {

struct PacketTally {
  uint64_t sent = 0;
  uint64_t lost = 0;

  // One qlog event as ngtcp2 writes it: a record separator, then JSON with
  // "time" first and "name" second. Other events are ignored.
  void onQlogEvent(std::string_view event);
};

}  // namespace velorift
