#include "control/request_body.h"

#include <cctype>
#include <functional>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velorift {

namespace {

using ordered = nlohmann::ordered_json;

// Member-name folding as the request bodies have always been matched: ASCII
// letters without case, plus the two non-ASCII letters that fold to ASCII
// ones (U+017F long s -> s, U+212A Kelvin sign -> k).
std::string foldName(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out += 's';
      i += 1;
    } else if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out;
}

// Reads the first JSON value; nullopt when there is none or it is malformed.
std::optional<ordered> firstValue(const std::string& body) {
  std::istringstream in(body);
  ordered value;
  try {
    in >> value;  // stops after the first complete value
  } catch (const ordered::exception&) {
    return std::nullopt;
  }
  return value;
}

// Visits the members whose folded name is `member`, in document order; the
// last one wins. Returns false on a type error from `apply`.
bool forEachMember(const ordered& obj, const std::string& member, const std::function<bool(const ordered&)>& apply) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (foldName(it.key()) != member || it.value().is_null()) continue;
    if (!apply(it.value())) return false;
  }
  return true;
}

}  // namespace

std::optional<PortRequest> readPortRequest(const std::string& body) {
  auto value = firstValue(body);
  if (!value || !(value->is_object() || value->is_null())) return std::nullopt;
  PortRequest req;
  if (value->is_null()) return req;
  bool ok = forEachMember(*value, "port", [&](const ordered& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      req.port = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      req.port = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    return false;  // string, fraction, exponent, out of range, bool, object
  });
  if (!ok) return std::nullopt;
  return req;
}

std::optional<AutoStartRequest> readAutoStartRequest(const std::string& body) {
  auto value = firstValue(body);
  if (!value || !(value->is_object() || value->is_null())) return std::nullopt;
  AutoStartRequest req;
  if (value->is_null()) return req;
  bool ok = forEachMember(*value, "auto_start", [&](const ordered& v) {
    if (!v.is_boolean()) return false;
    req.autoStart = v.get<bool>();
    return true;
  });
  if (!ok) return std::nullopt;
  return req;
}

}  // namespace velorift
