/*
 * Joins the program's line with a TLS and a QUIC line, both laid out by one helper.
 */
#include "tunnel/version_text.h"

#include <ngtcp2/ngtcp2.h>

#include "build_versions.h"

namespace velorift {

namespace {

std::string line(std::string_view role, const LibraryVersion& v, const char* debian) {
  std::string out = std::string(role) + ": " + v.name + " " + v.running + " running, built with " + v.builtWith;
  // An empty string drops the parenthesis, ending the line after the built-with version.
  if (debian[0] != '\0') out += std::string(" (Debian ") + debian + ")";
  return out + "\n";
}

}  // namespace

std::string versionText(std::string_view program) {
  // Zero demands no minimum version, so ngtcp2 just describes itself.
  const ngtcp2_info* quic = ngtcp2_version(0);
  LibraryVersion ngtcp2{"ngtcp2", quic != nullptr ? quic->version_str : "unknown", NGTCP2_VERSION};
  return std::string(program) + " " + VELORIFT_PROGRAM_VERSION + "\n" +
         line("TLS", tlsLibraryVersion(), VELORIFT_TLS_DEBIAN) + line("QUIC", ngtcp2, VELORIFT_NGTCP2_DEBIAN);
}

}  // namespace velorift
