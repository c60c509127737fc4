#include "tunnel/packet_tally.h"

namespace velorift {

void PacketTally::onQlogEvent(std::string_view event) {
  // The name sits right behind the time stamp; looking further would read
  // frames, whose text may contain anything.
  constexpr std::string_view kName = ",\"name\":\"";
  const size_t at = event.substr(0, 64).find(kName);
  if (at == std::string_view::npos) return;
  const std::string_view name = event.substr(at + kName.size());
  auto is = [&](std::string_view n) { return name.size() > n.size() && name.substr(0, n.size()) == n && name[n.size()] == '"'; };
  if (is("transport:packet_sent")) {
    ++sent;
  } else if (is("recovery:packet_lost")) {
    ++lost;
  }
}

}  // namespace velorift
