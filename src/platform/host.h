#pragma once
// Facts about the host and its network: the Remote Desktop port setting,
// interface addresses, a plain HTTP GET, and where the start-with-session
// entry lives. Only the OS and library calls are here; the rules that judge
// their results live in settings/.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velorift::platform {

// The configured Remote Desktop port as stored, not yet range-checked; nullopt
// when it cannot be read.
//  Windows: value PortNumber of the key
//           HKLM\System\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp:
//           a 4-byte REG_DWORD or an 8-byte
//           REG_QWORD; any other type or size is a failed read.
//  Linux:   `port=` in the [Globals] section of xrdp.ini (the file named by
//           VELORIFT_XRDP_INI, else /etc/xrdp/xrdp.ini); a plain decimal
//           number or tcp://host:port / tcp6://host:port.
std::optional<uint64_t> readRdpPortSetting();

struct InterfaceAddress {
  std::vector<uint8_t> bytes;  // 4 (IPv4) or 16 (IPv6) bytes, network order
  bool unicast = true;         // false for entries without a prefix (anycast)
};
// Every interface address in the order the OS lists them; nullopt when the
// enumeration fails.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

struct HttpResult {
  bool responded = false;  // a response (status line and headers) arrived
  bool overflow = false;   // the body exceeded the caller's limit; reading stopped
  std::string body;        // the body as far as it was read
};
// GET `url` within `limit` overall (lookup, connect, TLS, redirects, body).
// Follows redirects, takes proxies from the environment, verifies certificates.
HttpResult httpGet(const std::string& url, std::chrono::milliseconds limit,
                   std::size_t maxBody);

// Where the entry that starts this program with the user's session lives:
//  Windows: %APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup\VeloriftRDPServer.cmd
//  Linux:   $XDG_CONFIG_HOME/autostart/VeloriftRDPServer.desktop (or ~/.config/...)
// Empty when the base folder is unset or empty.
std::string startupEntryPath();
// Which kind of entry startupEntryPath() names; settings/ builds its bytes.
enum class StartupEntryFormat { WindowsCmdScript, XdgDesktopEntry };
StartupEntryFormat startupEntryFormat();
// Makes the entry's folder ready for writing. Windows leaves a missing Startup
// folder alone (the write then fails); Linux creates ~/.config/autostart, which
// a fresh account often lacks.
Error prepareStartupFolder(const std::string& entryPath);

}  // namespace velorift::platform
