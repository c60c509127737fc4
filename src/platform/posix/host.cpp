/*
 * Gathers facts about the host from xrdp.ini, getifaddrs and libcurl. The port lookup walks the
 * file line by line and passes the value to the parsing helpers, which return the number without
 * judging its range. The HTTP GET collects its body through a callback that shares one Transfer
 * with it, where the size limit and the overflow flag live. The last functions locate the
 * autostart entry and create its folder, but do not write the entry.
 */
#include "platform/host.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/system.h"

namespace velorift::platform {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<uint64_t> parseDecimal(const std::string& s) {
  // Nineteen digits at most keep the sum below the 64-bit limit: 9999999999999999999 still fits,
  // while some 20-digit numbers do not.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// xrdp accepts a bare port or tcp://addr:port / tcp6://addr:port; vsock and
// unix-socket forms carry no TCP port.
std::optional<uint64_t> parseXrdpPort(const std::string& value) {
  std::string v = trimmed(value);
  if (v.rfind("tcp://", 0) == 0 || v.rfind("tcp6://", 0) == 0) {
    auto colon = v.rfind(':');
    return parseDecimal(v.substr(colon + 1));
  }
  return parseDecimal(v);
}

}  // namespace

std::optional<uint64_t> readRdpPortSetting() {
  auto override = getEnv("VELORIFT_XRDP_INI");
  std::string path = override && !override->empty() ? *override : "/etc/xrdp/xrdp.ini";
  auto text = readFile(path);
  if (!text) return std::nullopt;

  bool inGlobals = false;
  std::optional<uint64_t> port;
  std::size_t pos = 0;
  // A last line without a newline is read too, because nl then becomes the text's size and pos
  // ends one past it, which stops the loop.
  while (pos <= text->size()) {
    auto nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = trimmed(text->substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // For "[Globals]" close is 8, so the 7 characters from index 1 are compared. A header
      // without its bracket ends the section as well.
      inGlobals = close != std::string::npos && equalsIgnoreCase(line.substr(1, close - 1), "Globals");
      continue;
    }
    if (!inGlobals) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (equalsIgnoreCase(trimmed(line.substr(0, eq)), "port")) {
      // A later value that does not parse resets port to nullopt, even after a good one.
      port = parseXrdpPort(line.substr(eq + 1));  // the last one wins, as in xrdp
    }
  }
  return port;
}

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, so the pointer is checked before its family
    // is read.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    // Linux lists only unicast interface addresses here, each with its netmask.
    a.unicast = true;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The address is already stored in network order, so its bytes are copied as they lie,
      // without swapping.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.bytes.assign(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.bytes.assign(b, b + 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  // A chunk that would pass the limit is dropped whole: with a limit of 10 and 8 bytes held, 4
  // more set the flag and the body stays at 8. Reaching the limit exactly is allowed.
  if (t->body.size() + n > t->maxBody) {
    t->overflow = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

void initCurlOnce() {
  static std::once_flag once;
  // Concurrent first callers wait here until the global setup is done, so none creates a handle
  // before it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResult httpGet(const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody) {
  initCurlOnce();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return result;
  Transfer t;
  t.maxBody = maxBody;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // called from any thread
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl verifies certificates and reads http_proxy/https_proxy/no_proxy
  // from the environment by default; both stay on.
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The status counts even when the transfer failed: a 200 whose body was cut off by onBody ends
  // with a write error, yet a response did arrive. A status such as 404 is a response too.
  result.responded = rc == CURLE_OK || status != 0;
  result.overflow = t.overflow;
  result.body = std::move(t.body);
  return result;
}

std::string startupEntryPath() {
  std::filesystem::path base;
  auto xdg = getEnv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    auto home = getEnv("HOME");
    // An empty path tells the caller that there is no base folder to put the entry in.
    if (!home || home->empty()) return {};
    base = std::filesystem::path(*home) / ".config";
  }
  return (base / "autostart" / "VeloriftRDPServer.desktop").lexically_normal().string();
}

StartupEntryFormat startupEntryFormat() { return StartupEntryFormat::XdgDesktopEntry; }

Error prepareStartupFolder(const std::string& entryPath) {
  auto dir = std::filesystem::path(entryPath).parent_path();
  std::error_code ec;
  // The error_code form reports failure through ec, not by throwing; a folder that already exists
  // is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return "mkdir " + dir.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace velorift::platform
