#pragma once
// Options for the control API's listening TCP socket.
#include <cstdint>

namespace velorift::platform {

// Plain address reuse (no port sharing, so a second copy of the program
// cannot bind the same port) and no inheritance by child processes.
void prepareListenSocket(std::intptr_t sock);

}  // namespace velorift::platform
