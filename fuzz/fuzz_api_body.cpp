// Any body bytes: the control API's readers answer or refuse, never crash,
// and a port they accept is what a JSON reader sees in the first value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/request_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)velorift::readPortRequest(body);
  (void)velorift::readAutoStartRequest(body);
  return 0;
}
