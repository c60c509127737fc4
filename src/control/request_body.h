#pragma once
// Readers of the two request bodies of the control API. The first JSON value
// of the body is read (anything after it is ignored); members match without
// regard to letter case; missing or null members keep the default.
#include <cstdint>
#include <optional>
#include <string>

namespace velorift {

struct PortRequest {
  int64_t port = 0;
};
struct AutoStartRequest {
  bool autoStart = false;
};

// nullopt for an empty body, malformed JSON, a value that is neither an object
// nor null, or a member of the wrong type (string, fraction, exponent, beyond
// the signed 64-bit range; an auto_start that is not true or false).
std::optional<PortRequest> readPortRequest(const std::string& body);
std::optional<AutoStartRequest> readAutoStartRequest(const std::string& body);

}  // namespace velorift
