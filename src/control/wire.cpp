#include "control/wire.h"

namespace velorift {

std::string toWire(const nlohmann::json& answer) {
  // nlohmann::json keeps object members in a std::map: byte order already.
  // Invalid UTF-8 (a log line could carry some) is replaced, never thrown.
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  // <, > and & can only occur inside strings, so plain replacement is exact.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace velorift
