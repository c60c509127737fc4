// One copy per user on Linux: an flock()ed file in the user's state folder.
// The lock ends with the process however it ends (the kernel drops it), so a
// crashed copy never blocks the next start. The file holds the holder's
// process id and, once known, its control API port.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/system.h"

namespace velorift::platform {

namespace {

int lockFd = -1;  // held open for the life of the process

std::optional<std::string> lockPath() {
  auto dir = userStateFolder();
  if (!dir) return std::nullopt;
  return joinPath(*dir, "instance.lock");
}

void writeRecord(const std::string& text) {
  if (lockFd < 0) return;
  if (::ftruncate(lockFd, 0) != 0) return;
  (void)!::pwrite(lockFd, text.data(), text.size(), 0);
}

}  // namespace

InstanceClaimResult claimSingleInstance() {
  auto path = lockPath();
  if (!path) return {InstanceClaim::Unknown, "no state folder (HOME is not set)"};
  createDirectories(userStateFolder().value());
  // Close-on-exec: a browser this program starts must not inherit the lock.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {InstanceClaim::Unknown, "open " + *path + ": " + osErrorText(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {InstanceClaim::Running, ""};
    return {InstanceClaim::Unknown, "lock " + *path + ": " + osErrorText(err)};
  }
  lockFd = fd;
  writeRecord(std::to_string(::getpid()) + "\n");
  return {InstanceClaim::First, ""};
}

void publishInstancePort(int port) { writeRecord(std::to_string(::getpid()) + "\n" + std::to_string(port) + "\n"); }

HandOverResult askRunningInstanceToOpenUI(int limitMs) {
  HandOverResult out;
  auto path = lockPath();
  if (!path) {
    out.detail = "no state folder";
    return out;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // The holder writes its id right after taking the lock: an empty file
    // is a copy a moment into its start.
    if (auto text = readFile(*path)) {
      std::istringstream in(*text);
      long pid = 0;
      int port = 0;
      in >> pid >> port;
      if (pid > 0) {
        out.pid = pid;
        out.port = port;
        if (::kill(static_cast<pid_t>(pid), SIGUSR1) == 0) {
          out.asked = true;
          return out;
        }
        out.detail = "signal to process " + std::to_string(pid) + ": " + osErrorText(errno);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (out.detail.empty()) out.detail = "no process id in " + *path;
  return out;
}

}  // namespace velorift::platform
