/*
 * Works out the Remote Desktop port and the IPv4 address of this machine from what the platform
 * layer reports. DetectPublicIP tries the interface addresses first, reduced to IPv4 and filtered
 * by isPublicIP, and turns to the echo services only when that leaves nothing. An echo answer is
 * trimmed and must parse as dotted IPv4 or as IPv4-mapped IPv6 before it is returned. A probe that
 * finds nothing yields empty text or the default port. Only constant tables are kept between
 * calls, so each call probes afresh.
 */
#include "settings/host_detection.h"

#include <algorithm>

#include "platform/host.h"
#include "platform/system.h"
#include "settings/detection_rules.h"

namespace velorift {

int rdpPortFromSetting(std::optional<uint64_t> raw) {
  // Compared at full 64-bit width before narrowing; 4294967376 cast first would pass as port 80.
  if (raw && *raw >= 1 && *raw <= 65535) return static_cast<int>(*raw);
  return kDefaultRdpPort;
}

int DetectLocalRDPPort() { return rdpPortFromSetting(platform::readRdpPortSetting()); }

bool isPublicIP(const std::array<uint8_t, 4>& ip) {
  if (ip[0] == 127) return false;                                  // loopback
  if (ip[0] == 169 && ip[1] == 254) return false;                  // link-local unicast
  if (ip[0] == 224 && ip[1] == 0 && ip[2] == 0) return false;      // link-local multicast
  if (ip[0] == 10) return false;                                   // private
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) return false;    // private
  if (ip[0] == 192 && ip[1] == 168) return false;                  // private
  return true;
}

namespace {

// The unicast addresses as IPv4 (IPv4-mapped IPv6 reduced), in the OS's
// order; loopback and native IPv6 left out.
std::vector<std::array<uint8_t, 4>> nonLoopbackIPv4(const std::vector<platform::InterfaceAddress>& addrs) {
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<std::array<uint8_t, 4>> out;
  for (const auto& a : addrs) {
    if (!a.unicast) continue;
    std::array<uint8_t, 4> v4{};
    if (a.bytes.size() == 4) {
      std::copy(a.bytes.begin(), a.bytes.end(), v4.begin());
    } else if (a.bytes.size() == 16) {
      if (std::equal(a.bytes.begin(), a.bytes.end(), kLoopback6)) continue;
      // Only mapped addresses (::ffff:a.b.c.d) go on, with their last four bytes taken as the IPv4
      // address.
      if (!std::equal(a.bytes.begin(), a.bytes.begin() + 12, kMappedPrefix)) continue;
      std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.begin());
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback, also in its IPv4-mapped form
    out.push_back(v4);
  }
  return out;
}

std::string dotted(const std::array<uint8_t, 4>& v4) {
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
         std::to_string(v4[3]);
}

}  // namespace

std::string publicAddressFromInterfaces(const std::vector<platform::InterfaceAddress>& addrs) {
  for (const auto& v4 : nonLoopbackIPv4(addrs)) {
    if (isPublicIP(v4)) return dotted(v4);
  }
  return {};
}

std::string firstReachableIPv4FromInterfaces(const std::vector<platform::InterfaceAddress>& addrs) {
  for (const auto& v4 : nonLoopbackIPv4(addrs)) {
    if (!(v4[0] == 169 && v4[1] == 254)) return dotted(v4);
  }
  return {};
}

std::optional<std::array<uint8_t, 4>> parseDottedIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // then fails as a missing dot or as leftover text.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;  // leading zero
    out[field] = static_cast<uint8_t>(value);
  }
  // Refuses anything after the fourth number, such as "1.2.3.4.5" or a port.
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Groups are written from the front of `ip` as they are read, with `i` as the next free byte, and
// `ellipsis` remembers where "::" stood. The gap is opened at the end, once the number of missing
// bytes is known. `i` grows by 2 or 4 and stays even, so writing ip[i + 1] never leaves the array.
std::optional<std::array<uint8_t, 16>> parseIPv6Text(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;
  std::size_t pos = 0;
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return ip;
  }
  while (i < 16) {
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && hexValue(s[pos]) >= 0) {
      if (pos - start == 4) return std::nullopt;  // at most four hex digits
      value = value * 16 + hexValue(s[pos]);
      ++pos;
    }
    // An empty group, as in ":1" or "1:::2", ends here.
    if (pos == start) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      // An embedded IPv4 address ends the text and fills the last 4 bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // Parsed again from `start`, because the loop above has already consumed the first decimal
      // number as hex digits.
      auto v4 = parseDottedIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      pos = s.size();
      break;
    }
    ip[i] = static_cast<uint8_t>(value >> 8);
    ip[i + 1] = static_cast<uint8_t>(value & 0xFF);
    i += 2;
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // only one "::"
      ellipsis = i;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  // Text is left although all 16 bytes are filled, for example by a ninth group.
  if (pos != s.size()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group of zeros
  }
  return ip;
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool isIPv4AnswerText(std::string_view t) {
  if (parseDottedIPv4(t)) return true;
  if (t.find(':') == std::string_view::npos) return false;
  auto v6 = parseIPv6Text(t);  // a zone ("%eth0") is not a valid character here
  if (!v6) return false;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(v6->begin(), v6->begin() + 12, kMappedPrefix);
}

// Endpoints are asked one after another, each with its own kEchoRequestLimit, so three silent ones
// can take about 6 seconds in total.
std::string askEchoServices(const std::vector<std::string>& endpoints) {
  for (const auto& url : endpoints) {
    // The status is not examined: a body that is an address counts.
    platform::HttpResult r = platform::httpGet(url, kEchoRequestLimit, kEchoMaxBody);
    if (!r.responded || r.overflow) continue;
    std::string answer = trimSpace(r.body);
    if (isIPv4AnswerText(answer)) return answer;
  }
  return {};
}

const std::vector<std::string>& defaultEchoEndpoints() {
  static const std::vector<std::string> endpoints = {
      "https://api.ipify.org",
      "http://ipv4.icanhazip.com",
      "https://checkip.amazonaws.com",
  };
  return endpoints;
}

std::vector<std::string> configuredEchoEndpoints() {
  auto env = platform::getEnv("VELORIFT_ECHO_URLS");
  // Unset and empty both mean the defaults, but a value of only commas and spaces gives an empty
  // list, and then no service is asked.
  if (!env || env->empty()) return defaultEchoEndpoints();
  std::vector<std::string> out;
  std::size_t pos = 0;
  // `<=` admits the empty piece after a trailing comma, which is dropped below; the last piece
  // sets `pos` to size + 1 and ends the loop.
  while (pos <= env->size()) {
    auto comma = env->find(',', pos);
    if (comma == std::string::npos) comma = env->size();
    std::string url = trimSpace(std::string_view(*env).substr(pos, comma - pos));
    if (!url.empty()) out.push_back(url);
    pos = comma + 1;
  }
  return out;
}

// A public address on an interface is returned without any network request. A failed listing is
// treated like one without a public address.
std::string DetectPublicIP(const std::vector<std::string>& echoEndpoints) {
  if (auto addrs = platform::listInterfaceAddresses()) {
    std::string found = publicAddressFromInterfaces(*addrs);
    if (!found.empty()) return found;
  }
  return askEchoServices(echoEndpoints);
}

std::string DetectPublicIP() { return DetectPublicIP(configuredEchoEndpoints()); }

}  // namespace velorift
