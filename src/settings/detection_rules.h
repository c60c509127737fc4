#pragma once
// The rules of host detection as pure functions over what the platform layer
// reports, so that tests can feed their own registry values, interface orders
// and echo answers.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace velorift {

inline constexpr int kDefaultRdpPort = 3389;
// Overall time limit of one address-echo request.
inline constexpr std::chrono::milliseconds kEchoRequestLimit{2000};
// No address answer is anywhere near this long; a larger body is not one.
inline constexpr std::size_t kEchoMaxBody = 64 * 1024;

// The stored Remote Desktop port when it lies in 1..65535, else 3389.
int rdpPortFromSetting(std::optional<uint64_t> raw);

// The first public IPv4 address (dotted decimal) among the unicast interface
// addresses in the order given: loopback skipped, IPv4-mapped IPv6 reduced to
// IPv4, native IPv6 skipped. Empty when there is none.
std::string publicAddressFromInterfaces(const std::vector<platform::InterfaceAddress>& addrs);
// The first IPv4 address (dotted decimal) among the unicast interface
// addresses that is neither loopback nor link-local (169.254/16), private
// ones included: the address of a server on a LAN. IPv4-mapped IPv6 counts as
// IPv4. Empty when there is none.
std::string firstReachableIPv4FromInterfaces(const std::vector<platform::InterfaceAddress>& addrs);

// Strict dotted-decimal IPv4: four numbers 0..255 without leading zeros.
std::optional<std::array<uint8_t, 4>> parseDottedIPv4(std::string_view s);
// IPv6 text forms (with an embedded dotted IPv4 at the end allowed); no zone.
std::optional<std::array<uint8_t, 16>> parseIPv6Text(std::string_view s);
// White space removed at both ends.
std::string trimSpace(std::string_view s);
// Whether an echo service's trimmed answer is an address denoting IPv4: dotted
// decimal, or IPv4-mapped IPv6 text.
bool isIPv4AnswerText(std::string_view trimmed);

// The echo phase alone: asks each endpoint in order, returns the first
// acceptable trimmed answer exactly as received, or empty text.
std::string askEchoServices(const std::vector<std::string>& endpoints);

// The endpoint list that DetectPublicIP() uses: VELORIFT_ECHO_URLS
// (comma-separated, for tests that must stay on loopback) or the defaults.
std::vector<std::string> configuredEchoEndpoints();

}  // namespace velorift
