#pragma once
// Small helpers on SockAddr shared by the platform sources of both variants.
#include <cstddef>
#include <cstring>

#include "platform/udp.h"

namespace velorift::platform {

inline void setFromSockaddr(SockAddr& out, const void* sa, size_t len) {
  if (len > sizeof(out.storage)) len = sizeof(out.storage);
  std::memcpy(out.storage, sa, len);
  out.len = static_cast<uint32_t>(len);
}

}  // namespace velorift::platform
