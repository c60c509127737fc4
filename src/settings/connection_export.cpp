/*
 * Builds the ConnectionFile from the settings; both checks come before the first assignment to
 * `out`, so an error leaves it untouched.
 */
#include "settings/connection_export.h"

#include "platform/host.h"
#include "settings/detection_rules.h"

namespace velorift {

Error connectionFileFor(const Config& cfg, ConnectionFile& out) {
  std::string host = cfg.ServerIP;
  if (host.empty()) {
    if (auto addrs = platform::listInterfaceAddresses()) host = firstReachableIPv4FromInterfaces(*addrs);
  }
  if (host.empty()) return std::string("no address of this machine is known (no public IP, no network interface)");
  // Settled before the cast below, which keeps only 16 bits: 65537 would become port 1.
  if (cfg.TunnelPort < 1 || cfg.TunnelPort > 65535) {
    return "the tunnel port " + std::to_string(cfg.TunnelPort) + " is not a port number";
  }
  out.host = host;
  out.port = static_cast<uint16_t>(cfg.TunnelPort);
  out.key = cfg.AuthKey;
  return std::nullopt;
}

}  // namespace velorift
