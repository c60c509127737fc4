// Arbitrary datagrams into a running tunnel: the real TunnelManager and its
// QUIC engine on a loopback port, fed by four client sockets (four source
// addresses). Each input is a few datagrams; the target waits until the
// engine has read and handled them all, so what an input reaches is measured
// with it. A crash, a sanitizer report or memory past -rss_limit_mb is a
// finding. Half-open connections that inputs start are the engine's to time
// out; the run restarts the tunnel when more than kMaxHalfOpen pile up, so a
// long run measures the packet path, not the handshake-flood limits.
//
// Input: records of [sender (1 byte)] [length (2 bytes, big-endian)] [bytes].
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tunnel/tunnel_manager.h"

namespace {

constexpr int kSenders = 4;
constexpr int kMaxDatagrams = 8;
constexpr size_t kMaxHalfOpen = 500;

int boundUdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// The engine's own UDP socket, found among this process's descriptors, to
// see when it has read everything sent to it.
int findServerSocket(uint16_t port, const int* mine, int mineCount) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    bool ours = false;
    for (int i = 0; i < mineCount; ++i) ours |= mine[i] == fd;
    int type = 0;
    socklen_t len = sizeof type;
    if (ours || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (localPort(fd) == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

struct Harness {
  velorift::TunnelManager tunnel;
  velorift::Config cfg;
  int senders[kSenders] = {};
  int serverFd = -1;
  sockaddr_in server{};
  long restarts = 0;

  Harness() {
    for (int& fd : senders) fd = boundUdpSocket();
    int probe = boundUdpSocket();
    cfg.AuthKey = "fuzz-key";
    cfg.TunnelPort = localPort(probe);
    cfg.TargetPort = 9;  // nothing listens: a session could not get further anyway
    ::close(probe);
    start();
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(cfg.TunnelPort));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }

  void start() {
    if (velorift::Error err = tunnel.Start(cfg)) {
      std::fprintf(stderr, "tunnel start: %s\n", err->c_str());
      std::abort();
    }
    serverFd = findServerSocket(static_cast<uint16_t>(cfg.TunnelPort), senders, kSenders);
    if (serverFd < 0) std::abort();
  }

  // Every datagram sent so far has been read and handled by the engine.
  void settle() {
    for (int spins = 0;; ++spins) {
      int queued = 0;
      if (::ioctl(serverFd, FIONREAD, &queued) != 0 || queued == 0) break;
      if (spins > 100000) break;  // the engine stopped reading: the snapshot below tells
      std::this_thread::yield();
    }
    // One task through the engine thread: the handler that read them is done.
    auto state = tunnel.EngineState();
    if (!state) std::abort();  // the run ended by itself
    if (state->connections > kMaxHalfOpen) {
      tunnel.Stop();
      start();
      ++restarts;
    }
  }
};

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    std::atexit([] {
      harness().tunnel.Stop();
      std::fprintf(stderr, "fuzz_quic_server: tunnel restarted %ld times for half-open connections\n",
                   harness().restarts);
    });
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  int sent = 0;
  while (size >= 3 && sent < kMaxDatagrams) {
    int sender = data[0] % kSenders;
    size_t len = (size_t(data[1]) << 8) | data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    ::sendto(h.senders[sender], data, len, 0, reinterpret_cast<const sockaddr*>(&h.server), sizeof h.server);
    data += len;
    size -= len;
    ++sent;
  }
  h.settle();
  return 0;
}
