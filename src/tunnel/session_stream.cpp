/*
 * Copies borrowed bytes into an owned Chunk and queues it through the virtual write.
 */
#include "tunnel/session_stream.h"

#include <cstring>

namespace velorift {

bool SessionStream::write(const uint8_t* data, size_t len) {
  Chunk c;
  c.data = std::make_unique<uint8_t[]>(len ? len : 1);
  std::memcpy(c.data.get(), data, len);
  c.len = len;
  return write(std::move(c));
}

}  // namespace velorift
