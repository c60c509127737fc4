/*
 * Reports GnuTLS's version by asking with null, which demands no minimum version.
 */
#include <gnutls/gnutls.h>

#include "tunnel/version_text.h"

namespace velorift {

LibraryVersion tlsLibraryVersion() {
  const char* running = gnutls_check_version(nullptr);
  return {"GnuTLS", running != nullptr ? running : "unknown", GNUTLS_VERSION};
}

}  // namespace velorift
