/*
 * Reads facts about this machine from Windows and fetches small HTTP bodies under one overall time
 * limit. The registry, adapter and startup-path queries stand alone and keep no state. A fetch
 * builds a WinHTTP session, a connection and a request in that order, each depending on the one
 * before, and measures every wait against a single deadline taken at its start.
 */
#include "platform/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/system.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

// Gives the port number as stored, without a range check. A missing value, or one of another type
// or size, gives nullopt.
std::optional<uint64_t> readRdpPortSetting() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  BYTE data[8] = {};
  DWORD type = 0;
  DWORD size = sizeof data;
  LONG rc = RegQueryValueExW(key, L"PortNumber", nullptr, &type, data, &size);
  // Closed before the result is looked at, so every return below leaves no open key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;  // missing, or larger than 8 bytes
  // The registry does not enforce that a value's size fits its type, so both are checked before
  // the bytes are copied.
  if (type == REG_DWORD && size == 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
  }
  if (type == REG_QWORD && size == 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    return v;
  }
  return std::nullopt;
}

namespace {

// Appends the raw address in network byte order, 4 bytes for IPv4 and 16 for IPv6. A null pointer
// or another address family adds nothing.
void addAddress(const SOCKADDR* sa, bool unicast, std::vector<InterfaceAddress>& out) {
  if (sa == nullptr) return;
  InterfaceAddress a;
  a.unicast = unicast;
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    a.bytes.assign(b, b + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    a.bytes.assign(b, b + 16);
  } else {
    return;
  }
  out.push_back(std::move(a));
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Starting rc as an overflow lets the loop run the first time. When the buffer is too small the
  // call writes the needed size into `size`, and the next round allocates that much. Adapters can
  // appear between two calls, hence several tries; an overflow on the fourth ends in nullopt
  // below.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A machine without addresses is a valid, empty answer, unlike a failed query.
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != ERROR_SUCCESS) return std::nullopt;
  std::vector<InterfaceAddress> out;
  // The list's nodes and the addresses they point to lie inside buf, so buf must stay untouched
  // during the walk. addAddress copies the bytes out.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    // Unicast entries carry a prefix; anycast entries are listed after them.
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next)
      addAddress(u->Address.lpSockaddr, true, out);
    for (auto* a = ad->FirstAnycastAddress; a != nullptr; a = a->Next)
      addAddress(a->Address.lpSockaddr, false, out);
  }
  return out;
}

namespace {

// Owns one WinHTTP handle and closes it on every way out of httpGet. Copying is disabled because
// two owners would close the same handle twice. Locals are destroyed in reverse order, so the
// request goes before its connection and the connection before the session.
class HInternet {
 public:
  explicit HInternet(HINTERNET h = nullptr) : h_(h) {}
  ~HInternet() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  HInternet(const HInternet&) = delete;
  HInternet& operator=(const HInternet&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// Milliseconds left until `deadline`, at least 1 so that WinHTTP never reads
// 0 as "no limit".
DWORD remainingMs(ULONGLONG deadline) {
  // With a deadline of 5000, a clock at 4200 leaves 800, and a clock at 5000 or later gives 1.
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 1 : static_cast<DWORD>(deadline - now);
}

// Proxies come from the environment, as on Linux: HTTPS_PROXY for https URLs,
// HTTP_PROXY for http ones, NO_PROXY as the bypass list.
HINTERNET openSession(bool secure) {
  auto proxy = getEnv(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (proxy && !proxy->empty()) {
    // WinHTTP wants host[:port]; the variables usually hold a URL.
    std::string server = *proxy;
    if (auto scheme = server.find("://"); scheme != std::string::npos) server.erase(0, scheme + 3);
    if (auto slash = server.find('/'); slash != std::string::npos) server.erase(slash);
    std::wstring name = widen(server);
    std::wstring bypass = widen(getEnv("NO_PROXY").value_or(""));
    // NO_PROXY separates hosts with commas, WinHTTP's bypass list with semicolons.
    std::replace(bypass.begin(), bypass.end(), L',', L';');
    return WinHttpOpen(L"Velorift-RDP-Server", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                       bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
  }
  return WinHttpOpen(L"Velorift-RDP-Server", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

}  // namespace

// On failure the result is returned as far as it was filled: `responded` stays false until
// response headers have arrived. The HTTP status is not examined, so an error page counts as a
// response too.
HttpResult httpGet(const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody) {
  HttpResult result;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());

  std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into wurl instead of copying.
  // The parts are therefore not NUL-terminated and must be read with their lengths, while wurl is
  // alive.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return result;
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info is what follows the path, such as "?a=1", and is part of what the server must
  // see.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  HInternet session(openSession(secure));
  if (!session) return result;
  // WinHTTP has no overall limit; each phase gets what is left of it.
  DWORD left = remainingMs(deadline);
  WinHttpSetTimeouts(session.get(), static_cast<int>(left), static_cast<int>(left),
                     static_cast<int>(left), static_cast<int>(left));
  HInternet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return result;
  HInternet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return result;
  // Follows redirects of any kind, including https to http, which WinHTTP's default policy
  // refuses.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // Each blocking call gets what is left of the overall limit.
  auto limitRequest = [&] {
    // Worked out anew before each call, so the phases share one budget: with a limit of 5000 ms
    // and 1800 ms already spent, the next wait may take 3200 ms.
    DWORD ms = remainingMs(deadline);
    WinHttpSetTimeouts(request.get(), static_cast<int>(ms), static_cast<int>(ms),
                       static_cast<int>(ms), static_cast<int>(ms));
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  };

  limitRequest();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0))
    return result;
  limitRequest();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return result;
  result.responded = true;

  // Read what has arrived, piece by piece, so that a stall keeps the part
  // already received.
  std::string chunk;
  while (GetTickCount64() < deadline) {
    limitRequest();
    DWORD avail = 0;
    // Zero bytes available marks the end of the body. A failed query leaves the loop the same way,
    // so a body cut short is not marked as such.
    if (!WinHttpQueryDataAvailable(request.get(), &avail) || avail == 0) break;
    // Tested before reading, so the body never exceeds maxBody. With a maxBody of 100 and 90 bytes
    // held, a piece of 20 is dropped whole and the 90 are kept; a piece of 10 still fits.
    if (result.body.size() + avail > maxBody) {
      result.overflow = true;
      break;
    }
    chunk.resize(avail);
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), chunk.data(), avail, &got) || got == 0) break;
    // A read may deliver fewer bytes than were announced, so only `got` of them are appended.
    result.body.append(chunk.data(), got);
  }
  return result;
}

// Only builds the path and does not check that it exists; the result is empty when APPDATA is
// unset or empty.
std::string startupEntryPath() {
  auto appData = getEnv("APPDATA");
  if (!appData || appData->empty()) return {};
  std::filesystem::path p = std::filesystem::path(widen(*appData)) / L"Microsoft" / L"Windows" /
                            L"Start Menu" / L"Programs" / L"Startup" / L"VeloriftRDPServer.cmd";
  return narrow(p.lexically_normal().make_preferred().wstring());
}

StartupEntryFormat startupEntryFormat() { return StartupEntryFormat::WindowsCmdScript; }

// The Startup folder is the shell's; a missing one is not created, and the
// write that follows reports the failure.
Error prepareStartupFolder(const std::string&) { return std::nullopt; }

}  // namespace velorift::platform
