#pragma once
// The engine's clock, the length of its connection IDs and the address
// conversions between ngtcp2 and the platform seam, shared by the endpoint,
// the connection and the objects they own.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/udp.h"

namespace velorift {

// The length of every connection ID this engine chooses.
inline constexpr size_t kConnectionIdLen = 18;

// ngtcp2 timestamps: steady-clock nanoseconds.
inline ngtcp2_tstamp quicNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline ngtcp2_sockaddr* ngAddr(const platform::SockAddr& a) {
  return reinterpret_cast<ngtcp2_sockaddr*>(const_cast<unsigned char*>(a.storage));
}

inline platform::SockAddr fromNgAddr(const ngtcp2_addr& a) {
  platform::SockAddr out;
  const size_t len = std::min<size_t>(a.addrlen, sizeof(out.storage));
  std::memcpy(out.storage, a.addr, len);
  out.len = static_cast<uint32_t>(len);
  return out;
}

}  // namespace velorift
