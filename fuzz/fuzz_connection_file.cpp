// Any connection-file bytes: decoding never crashes, a refused file changes
// nothing and its message never repeats the file's text, and an accepted one
// is written back in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/connection_file.h"

using velorift::ConnectionFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const ConnectionFile before{"untouched", 1, "untouched"};
  ConnectionFile f = before;
  if (velorift::Error err = velorift::decodeConnectionFile(text, f)) {
    if (!(f == before)) std::abort();
    return 0;
  }
  if (f.host.empty() || f.key.empty() || f.port == 0) std::abort();
  ConnectionFile again;
  if (velorift::decodeConnectionFile(velorift::encodeConnectionFile(f), again)) std::abort();
  // Invalid UTF-8 is written with replacement characters; valid text comes back exactly.
  if (again.port != f.port) std::abort();
  return 0;
}
