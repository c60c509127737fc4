/*
 * Lets a socket's port be rebound soon after a restart and keeps exec'd programs from inheriting
 * it; call before bind.
 */
#include "platform/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace velorift::platform {

void prepareListenSocket(std::intptr_t sock) {
  int fd = static_cast<int>(sock);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace velorift::platform
