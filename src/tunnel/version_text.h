#pragma once
// What every program prints for --version: its name and version, then the
// TLS and QUIC libraries it runs with and was built with, and the Debian
// package or source the build took them from. One text for all programs.
#include <string>
#include <string_view>

namespace velorift {

// Ends with a line end, e.g.
//   velorift-server 0.1.0
//   TLS: GnuTLS 3.7.9 running, built with 3.7.9 (Debian package libgnutls28-dev 3.7.9-2+deb12u7)
//   QUIC: ngtcp2 0.12.1 running, built with 0.12.1 (Debian package libngtcp2-dev 0.12.1+dfsg-1+deb12u1)
std::string versionText(std::string_view program);

// The TLS backend's part (version_gnutls.cpp or version_wolfssl.cpp).
struct LibraryVersion {
  std::string name;      // "GnuTLS", "wolfSSL"
  std::string running;   // the library's own answer at run time
  std::string builtWith; // its headers' version at build time
};
LibraryVersion tlsLibraryVersion();

}  // namespace velorift
