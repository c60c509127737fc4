// The settings file's JSON form: a lenient decoder (case-insensitive member
// names, wrongly typed members skipped) and the byte-exact writer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "settings/config.h"

namespace velorift {

namespace {

using json = nlohmann::json;

// One top-level member's value, reduced to what the record's fields can take.
struct MemberValue {
  enum Kind { Null, Bool, Int, OtherNumber, String, Structured } kind = Null;
  bool b = false;
  int64_t i = 0;
  std::string s;
};

// Collects the top-level members in document order without building the
// nested values, so duplicate names keep their order and deep nesting costs
// nothing. Nothing is applied unless the whole text parses.
class MemberCollector : public nlohmann::json_sax<json> {
 public:
  std::vector<std::pair<std::string, MemberValue>> members;
  bool topIsObject = false;

  bool null() override { return scalar({}); }
  bool boolean(bool v) override {
    MemberValue m;
    m.kind = MemberValue::Bool;
    m.b = v;
    return scalar(std::move(m));
  }
  bool number_integer(number_integer_t v) override {
    MemberValue m;
    m.kind = MemberValue::Int;
    m.i = v;
    return scalar(std::move(m));
  }
  bool number_unsigned(number_unsigned_t v) override {
    MemberValue m;
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      m.kind = MemberValue::Int;
      m.i = static_cast<int64_t>(v);
    } else {
      m.kind = MemberValue::OtherNumber;  // too large for a port field
    }
    return scalar(std::move(m));
  }
  bool number_float(number_float_t, const string_t&) override {
    MemberValue m;
    m.kind = MemberValue::OtherNumber;  // a fraction or exponent is no integer
    return scalar(std::move(m));
  }
  bool string(string_t& v) override {
    MemberValue m;
    m.kind = MemberValue::String;
    m.s = std::move(v);
    return scalar(std::move(m));
  }
  bool binary(binary_t&) override { return false; }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    errorId = ex.id;
    errorPosition = position;
    errorToken = lastToken;
    return false;
  }

  int errorId = 0;
  std::size_t errorPosition = 0;
  std::string errorToken;

 private:
  bool scalar(MemberValue v) {
    if (depth_ == 1) members.emplace_back(key_, std::move(v));
    return true;
  }
  bool open(bool isObject) {
    if (depth_ == 0) {
      topIsObject = isObject;
    } else if (depth_ == 1) {
      MemberValue m;
      m.kind = MemberValue::Structured;
      members.emplace_back(key_, std::move(m));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kMembers[] = {"auth_key", "server_ip", "tunnel_port", "target_port",
                                         "auto_start"};

// Index into kMembers, exact name first, then regardless of case; -1 if none.
int fieldFor(const std::string& name) {
  for (int i = 0; i < 5; ++i)
    if (kMembers[i] == name) return i;
  for (int i = 0; i < 5; ++i)
    if (equalsIgnoreAsciiCase(kMembers[i], name)) return i;
  return -1;
}

void applyMember(int field, const MemberValue& v, Config& cfg) {
  switch (field) {
    case 0:
      if (v.kind == MemberValue::String) cfg.AuthKey = v.s;
      break;
    case 1:
      if (v.kind == MemberValue::String) cfg.ServerIP = v.s;
      break;
    case 2:
      if (v.kind == MemberValue::Int) cfg.TunnelPort = v.i;
      break;
    case 3:
      if (v.kind == MemberValue::Int) cfg.TargetPort = v.i;
      break;
    case 4:
      if (v.kind == MemberValue::Bool) cfg.AutoStart = v.b;
      break;
    default:
      break;  // unknown members are ignored
  }
}

}  // namespace

bool decodeConfigJson(const std::string& text, Config& cfg) {
  // nlohmann skips a leading byte-order mark; a settings file with one is not
  // well-formed JSON text and must change nothing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return false;
  // nlohmann stops at a number beyond the range of a double (1e400), which is
  // well-formed JSON that merely fits no field. Such a literal is swapped for
  // another non-integer and the text parsed again; a bounded number of times.
  std::string work = text;
  MemberCollector collector;
  bool ok = false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    collector = MemberCollector();
    try {
      ok = json::sax_parse(work, &collector, json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
    } catch (...) {
      ok = false;
    }
    if (ok || collector.errorId != 406) break;
    const std::string& tok = collector.errorToken;
    if (tok.empty() || tok.size() > collector.errorPosition ||
        work.compare(collector.errorPosition - tok.size(), tok.size(), tok) != 0)
      break;
    work.replace(collector.errorPosition - tok.size(), tok.size(), "0.5");
  }
  if (!ok || !collector.topIsObject) return false;
  for (const auto& [name, value] : collector.members) {
    int field = fieldFor(name);
    if (field >= 0 && value.kind != MemberValue::Null) applyMember(field, value, cfg);
  }
  return true;
}

std::string encodeConfigJson(const Config& cfg) {
  nlohmann::ordered_json doc;
  doc["auth_key"] = cfg.AuthKey;
  doc["server_ip"] = cfg.ServerIP;
  doc["tunnel_port"] = cfg.TunnelPort;
  doc["target_port"] = cfg.TargetPort;
  doc["auto_start"] = cfg.AutoStart;
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the save.
  return dumpJsonText(doc, 2);
}

}  // namespace velorift
