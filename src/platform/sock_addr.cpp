// The socket-address value type, the same on every system: only the socket
// headers differ, and each variant folder supplies them as socket_headers.h.
#include "platform/udp.h"

#include <cstring>
#include <string>

#include "platform/sock_addr_util.h"
#include "socket_headers.h"

namespace velorift::platform {

namespace {
const sockaddr* asSockaddr(const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage); }
}  // namespace

// For IPv4 and IPv6 only family, port and address decide, so leftover padding bytes, and the flow
// label and scope id of IPv6, make no difference. Two default-constructed addresses are equal,
// since the last memcmp then covers zero bytes.
bool SockAddr::operator==(const SockAddr& o) const {
  if (len != o.len) return false;
  const sockaddr* sa = asSockaddr(*this);
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(o.storage);
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(o.storage);
    return a->sin6_family == b->sin6_family && a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return std::memcmp(storage, o.storage, len) == 0;
}

// The length is tested first, so an empty address is not IPv6 whatever its storage holds.
bool SockAddr::isIPv6() const { return len > 0 && asSockaddr(*this)->sa_family == AF_INET6; }

// The port is stored in network byte order, so 443 lies in memory as 01 BB and ntohs turns it
// back. Any non-empty address that is not IPv6 is read as IPv4.
uint16_t SockAddr::port() const {
  if (len == 0) return 0;
  if (isIPv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(storage)->sin_port);
}

std::string SockAddr::toString() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (len == 0) return "";
  if (isIPv6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    // The brackets keep the port's colon apart from the colons of the address.
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(storage);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(port());
}

SockAddr loopbackAddress(bool ipv6, uint16_t port) {
  SockAddr out;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    setFromSockaddr(out, &a, sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // INADDR_LOOPBACK is a host-order number and needs htonl to become the bytes 7F 00 00 01,
    // whereas in6addr_loopback is already in network order.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    setFromSockaddr(out, &a, sizeof(a));
  }
  return out;
}

}  // namespace velorift::platform
