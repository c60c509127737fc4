#pragma once
// Batched UDP datagram I/O for the tunnel engine. The engine waits for
// readiness through Asio on the socket's native handle and calls these for
// the actual transfers, so the batching (recvmmsg, UDP GSO) and the control
// messages (packet info, ECN) stay on this side of the platform seam.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velorift::platform {

using NativeSocket = std::intptr_t;
constexpr NativeSocket kInvalidSocket = -1;

// An IPv4 or IPv6 socket address in the OS's own layout (sockaddr_*), kept
// opaque so logic code needs no OS header. ngtcp2 takes it as is.
struct SockAddr {
  alignas(8) unsigned char storage[128] = {};
  uint32_t len = 0;

  bool empty() const { return len == 0; }
  bool operator==(const SockAddr& o) const;
  bool isIPv6() const;
  uint16_t port() const;
  std::string toString() const;  // "127.0.0.1:443", "[::1]:443"
};

// Parses a numeric address or resolves a host name ("localhost"), port given.
// Returns false with a readable reason.
bool resolveAddress(const std::string& host, uint16_t port, SockAddr& out, std::string& err);
SockAddr loopbackAddress(bool ipv6, uint16_t port);

// One received datagram; `local` is the address it was sent to.
struct UdpDatagram {
  unsigned char* data = nullptr;
  size_t len = 0;
  SockAddr remote;
  SockAddr local;
  uint8_t ecn = 0;  // the two ECN bits of the IP header
};

// Buffers for one batch of receives, owned by the caller and reused.
class UdpRecvBatch {
 public:
  static constexpr size_t kMaxDatagrams = 32;
  static constexpr size_t kBufferSize = 2048;
  UdpRecvBatch();
  ~UdpRecvBatch();
  UdpRecvBatch(const UdpRecvBatch&) = delete;
  UdpRecvBatch& operator=(const UdpRecvBatch&) = delete;

  UdpDatagram datagrams[kMaxDatagrams];
  size_t count = 0;

 private:
  friend int udpReceiveBatch(NativeSocket, UdpRecvBatch&, const SockAddr&);
  struct Impl;
  Impl* impl_;
};

// NoRoute: a connected (client) socket whose local address or network is
// gone, as when the machine left a Wi-Fi; the datagrams were dropped and the
// connection should move to a new socket.
enum class UdpSendResult { Sent, WouldBlock, Failed, NoRoute };

// Opens the tunnel's listening socket: one IPv6 socket with IPV6_V6ONLY off,
// bound to the wildcard address on `port`, so it receives on every local
// IPv4 and IPv6 address. Non-blocking, with packet-info and ECN reporting.
NativeSocket openUdpServerSocket(uint16_t port, std::string& err);
// The tunnel's TCP listener on the same port number (TLS over TCP, for
// networks that drop UDP): one IPv6 socket with IPV6_V6ONLY off on the
// wildcard address, listening, non-blocking, not inherited by child
// processes. Address reuse as the control API's listener has it (a restart
// binds again at once, a second program cannot share the port).
NativeSocket openTcpServerSocket(uint16_t port, std::string& err);
void closeTcpSocket(NativeSocket s);

// A client socket connected to `server`; `local` receives its bound address.
NativeSocket openUdpClientSocket(const SockAddr& server, SockAddr& local, std::string& err);
void closeUdpSocket(NativeSocket s);

// What udpReceiveBatch returns when a connected (client) socket learned
// from an ICMP report that nothing listens on the peer's port.
constexpr int kUdpPeerUnreachable = -2;
// Whether client sockets pass those reports on (Windows client sockets turn
// them off: a stray report would otherwise fail the next receive).
bool udpReportsPeerUnreachable();
// Under a steady flow, how long a read waits for more datagrams to gather
// before it takes them in one call (0: no waiting, read on readiness). Only
// where timers are that fine: Windows' default timer tick is 15.6 ms.
std::chrono::microseconds udpReceiveGather();

// Receives up to kMaxDatagrams. Returns the count (0 when nothing is
// waiting), kUdpPeerUnreachable, or -1 on a hard error. `boundLocal` stands in for the local
// address when the OS reports none (connected client sockets).
int udpReceiveBatch(NativeSocket s, UdpRecvBatch& batch, const SockAddr& boundLocal);

// Sends `len` bytes as consecutive datagrams of `segment` bytes (the last may
// be shorter) to `remote`, from `local` when given, with the ECN bits `ecn`.
// Uses UDP GSO where the kernel has it, one sendmmsg otherwise. `sent`
// receives how many bytes left (all on Sent; a segment boundary otherwise).
UdpSendResult udpSendSegments(NativeSocket s, const SockAddr& remote, const SockAddr* local, uint8_t ecn,
                              const unsigned char* data, size_t len, size_t segment, size_t& sent);

// A short text for the last socket error (for operator-facing messages).
std::string lastSocketError();

}  // namespace velorift::platform
