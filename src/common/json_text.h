#pragma once
// JSON text as this program writes it everywhere (settings file, API answers):
// invalid UTF-8 replaced rather than thrown, and <, > and & written as \u003c,
// \u003e and \u0026 so the text is safe to embed in HTML.
#include <string>

#include <nlohmann/json.hpp>

namespace velorift {

// indent < 0: compact; otherwise that many spaces per level. Works for
// nlohmann::json (members in byte order) and ordered_json (insertion order).
template <class Json>
std::string dumpJsonText(const Json& value, int indent) {
  std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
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
  return out;
}

}  // namespace velorift
