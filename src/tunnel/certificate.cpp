#include "tunnel/certificate.h"

#include <cctype>
#include <cstdio>

namespace velorift {

std::string formatFingerprint(const unsigned char (&digest)[32]) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < sizeof(digest); ++i) {
    std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}

bool fingerprintMatches(const std::string& fingerprint, const std::string& typed) {
  auto norm = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ':' || c == ' ') continue;
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
  };
  const std::string a = norm(fingerprint);
  return !a.empty() && a == norm(typed);
}

}  // namespace velorift
