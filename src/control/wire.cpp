#include "control/wire.h"

#include "common/json_text.h"

namespace velorift {

std::string toWire(const nlohmann::json& answer) {
  // nlohmann::json keeps object members in a std::map: byte order already.
  // Invalid UTF-8 (a log line could carry some) is replaced, never thrown.
  std::string out = dumpJsonText(answer, -1);
  out += '\n';
  return out;
}

}  // namespace velorift
