#include "platform/listen_socket.h"

#include <winsock2.h>
#include <windows.h>

namespace velorift::platform {

void prepareListenSocket(std::intptr_t sock) {
  SOCKET s = static_cast<SOCKET>(sock);
  // Exclusive use: unlike SO_REUSEADDR on Windows, which lets another socket
  // bind the same port and steal connections, this makes a second copy of the
  // program fail to bind.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
  // Child processes (the browser we launch) must not keep the port open.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace velorift::platform
