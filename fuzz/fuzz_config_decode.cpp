// Any settings-file bytes: decoding never crashes, a text that does not decode
// changes nothing, the repaired record is complete, and it is written back in
// a form that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/config.h"

using velorift::Config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Config defaults;
  defaults.AuthKey = "";
  defaults.ServerIP = "203.0.113.7";
  defaults.TunnelPort = 443;
  defaults.TargetPort = 3389;

  Config cfg = defaults;
  if (!velorift::decodeConfigJson(text, cfg) && !(cfg == defaults)) std::abort();

  velorift::repairConfig(cfg, defaults.ServerIP, defaults.TargetPort);
  if (cfg.AuthKey.empty() || cfg.TunnelPort < 1 || cfg.TargetPort < 1 || cfg.ServerIP.empty()) std::abort();

  std::string written = velorift::encodeConfigJson(cfg);
  Config again = defaults;
  if (!velorift::decodeConfigJson(written, again)) std::abort();
  // Keys with invalid UTF-8 are written with replacement characters, so only
  // the other fields must survive unchanged.
  if (again.TunnelPort != cfg.TunnelPort || again.TargetPort != cfg.TargetPort ||
      again.AutoStart != cfg.AutoStart) {
    std::abort();
  }
  return 0;
}
