// The control API's request framing on arbitrary bytes: a complete request
// is complete in any longer buffer with the same length, every shorter prefix
// of it still waits for more, and no verdict reaches past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/request_framing.h"

using velorift::RequestFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velorift::RequestLimits limits;
  limits.maxHead = 512;  // small caps so the fuzzer reaches them
  limits.maxBody = 256;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestFrame f = velorift::frameRequest(in, limits);
  if (f.kind != RequestFrame::Kind::Complete) return 0;
  if (f.length == 0 || f.length > size || f.length > limits.maxHead + limits.maxBody) std::abort();
  RequestFrame exact = velorift::frameRequest(in.substr(0, f.length), limits);
  if (exact.kind != f.kind || exact.length != f.length || exact.takesServiceLock != f.takesServiceLock) std::abort();
  for (size_t cut : {f.length - 1, f.length / 2}) {
    if (velorift::frameRequest(in.substr(0, cut), limits).kind != RequestFrame::Kind::NeedMore) std::abort();
  }
  return 0;
}
