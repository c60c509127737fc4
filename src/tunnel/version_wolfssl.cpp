#include "tunnel/tls/wolfssl/wolfssl_headers.h"
#include "tunnel/version_text.h"

namespace velorift {

// Static on Windows, so running and built-with agree unless the archive and
// its headers came from different builds: the comparison shows that too.
LibraryVersion tlsLibraryVersion() {
  const char* running = wolfSSL_lib_version();
  return {"wolfSSL", running != nullptr ? running : "unknown", LIBWOLFSSL_VERSION_STRING};
}

}  // namespace velorift
