/*
 * Turns a ConnectionFile into JSON text and back, and wraps both directions for use with a path.
 * Reading goes from a size check to the parse and then through the members in a fixed order, where
 * the first problem ends it with a sentence for the user. The values gather in a local record that
 * replaces the caller's only after the last check.
 */
#include "settings/connection_file.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "platform/system.h"

namespace velorift {

namespace {

using json = nlohmann::json;

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A member's value or why it cannot be used. Messages name the member and
// what it should be, never its value (the key must not show up in them).
const json* member(const json& obj, const char* name, Error& err) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    err = std::string("the member \"") + name + "\" is missing";
    return nullptr;
  }
  // Points into `obj`, so the result is usable only while the parsed document lives unchanged.
  return &*it;
}

}  // namespace

// ordered_json keeps the order of these assignments; plain json would sort the members by name.
std::string encodeConnectionFile(const ConnectionFile& file) {
  nlohmann::ordered_json j;
  j["version"] = kConnectionFileVersion;
  j["host"] = file.host;
  j["port"] = file.port;
  j["key"] = file.key;
  return dumpJsonText(j, 2) + "\n";
}

Error decodeConnectionFile(const std::string& text, ConnectionFile& out) {
  if (text.size() > kConnectionFileMaxSize) return std::string("too large to be a connection file");
  // With exceptions turned off, malformed text comes back as a discarded value, which has to be
  // tested before any other use.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::string("not a connection file (not JSON)");
  if (!j.is_object()) return std::string("not a connection file (not a JSON object)");

  Error err;
  const json* version = member(j, "version", err);
  if (!version) return err;
  if (!version->is_number_integer()) return std::string("the member \"version\" must be a whole number");
  // The version is judged before the other members, so a file of another version is reported as
  // such and not as one with a missing member.
  if (*version != kConnectionFileVersion) {
    return "version " + version->dump() + " is not one this program reads (it reads version " +
           std::to_string(kConnectionFileVersion) + "); a newer velorift-client may";
  }

  ConnectionFile f;
  const json* host = member(j, "host", err);
  if (!host) return err;
  if (!host->is_string() || host->get_ref<const std::string&>().empty()) {
    return std::string("the member \"host\" must be the server's address as text");
  }
  f.host = host->get<std::string>();

  const json* port = member(j, "port", err);
  if (!port) return err;
  // A number written as 443.0 is a float to the parser and is refused; the range test makes the
  // conversion to uint16_t below exact.
  if (!port->is_number_integer() || *port < 1 || *port > 65535) {
    return std::string("the member \"port\" must be a port number from 1 to 65535");
  }
  f.port = port->get<uint16_t>();

  const json* key = member(j, "key", err);
  if (!key) return err;
  if (!key->is_string() || key->get_ref<const std::string&>().empty()) {
    return std::string("the member \"key\" must be the access key as text");
  }
  f.key = key->get<std::string>();

  out = std::move(f);
  return std::nullopt;
}

Error writeConnectionFile(const std::string& path, const ConnectionFile& file) {
  // The file carries the access key.
  return platform::writeOwnerOnlyFile(path, encodeConnectionFile(file));
}

// When the size cannot be determined the read is still tried, and decodeConnectionFile applies the
// same limit to the text itself.
Error readConnectionFile(const std::string& path, ConnectionFile& out) {
  // Refused before reading a large file whole.
  if (auto size = platform::fileSize(path); size && *size > kConnectionFileMaxSize) {
    return path + ": too large to be a connection file";
  }
  auto text = platform::readFile(path);
  if (!text) return path + ": cannot be read (missing, or no access)";
  if (Error e = decodeConnectionFile(*text, out)) return path + ": " + *e;
  return std::nullopt;
}

// The strict comparison demands at least one character before the extension and keeps the substr
// offset from wrapping on short names. "A.VELORIFT" matches, ".velorift" alone does not.
bool hasConnectionFileExtension(const std::string& name) {
  const std::string ext = kConnectionFileExtension;
  return name.size() > ext.size() && lowerAscii(name.substr(name.size() - ext.size())) == ext;
}

}  // namespace velorift
