// Windows UDP I/O for the tunnel engine: WSARecvMsg in a loop (Winsock has
// no recvmmsg), one WSASendMsg per datagram (no GSO), IP_PKTINFO/IPV6_PKTINFO
// so replies leave from the address the peer wrote to, and ECN where the
// stack reports it.
#include "platform/udp.h"
#include "platform/sock_addr_util.h"
#include "platform/win32/error_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/win32/utf.h"

// Newer SDK names that mingw-w64's headers lack; the values are Windows'.
#ifndef IP_RECVECN
#define IP_RECVECN 50
#endif
#ifndef IPV6_RECVECN
#define IPV6_RECVECN 50
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace velorift::platform {

namespace {

// Winsock is started once for the process and never cleaned up: sockets may
// be closed from static destructors.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// WSARecvMsg exists only as an extension pointer; WSASendMsg is taken the same
// way so the code does not depend on the SDK level. Every UDP socket uses the
// same provider, so one lookup serves all.
std::atomic<LPFN_WSARECVMSG> recvMsgFn{nullptr};
std::atomic<LPFN_WSASENDMSG> sendMsgFn{nullptr};

bool loadExtensions(SOCKET s) {
  if (recvMsgFn.load() != nullptr && sendMsgFn.load() != nullptr) return true;
  GUID recvId = WSAID_WSARECVMSG;
  GUID sendId = WSAID_WSASENDMSG;
  LPFN_WSARECVMSG r = nullptr;
  LPFN_WSASENDMSG w = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvId, sizeof(recvId), &r, sizeof(r), &bytes, nullptr,
               nullptr) != 0 ||
      WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &sendId, sizeof(sendId), &w, sizeof(w), &bytes, nullptr,
               nullptr) != 0 ||
      r == nullptr || w == nullptr) {
    return false;
  }
  recvMsgFn.store(r);
  sendMsgFn.store(w);
  return true;
}

// Whether the stack takes an ECN control message on send. Older Windows
// versions (and wine) refuse it; then datagrams go out unmarked, as they
// would from a stack without ECN.
std::atomic<bool> ecnSendUsable{true};

const sockaddr* asSockaddr(const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage); }

// The dual-stack socket names IPv4 peers as IPv4-mapped IPv6 addresses, as
// the Linux build does; IPv4 addresses handed in are put in that form.
SockAddr mappedV6(const in_addr& addr, uint16_t portNet) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = portNet;
  a.sin6_addr.s6_addr[10] = 0xff;
  a.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.sin6_addr.s6_addr[12], &addr, 4);
  SockAddr out;
  setFromSockaddr(out, &a, sizeof(a));
  return out;
}

bool isV4Mapped(const SockAddr& a) {
  if (!a.isIPv6()) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(a.storage)->sin6_addr) != 0;
}

// The IPv4 address inside `a`: an AF_INET address or an IPv4-mapped one.
bool v4Of(const SockAddr& a, in_addr& out) {
  if (a.len == 0) return false;
  if (!a.isIPv6()) {
    out = reinterpret_cast<const sockaddr_in*>(a.storage)->sin_addr;
    return true;
  }
  if (!isV4Mapped(a)) return false;
  std::memcpy(&out, &reinterpret_cast<const sockaddr_in6*>(a.storage)->sin6_addr.s6_addr[12], 4);
  return true;
}

std::string systemText(int code) { return win32ErrorText(static_cast<unsigned long>(code)); }

void setBufferSizes(SOCKET s) {
  // Large buffers absorb the bursts of a fast sender between engine turns.
  int size = 8 * 1024 * 1024;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
}

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Without this, an ICMP port-unreachable for an earlier send makes the next
// receive fail with WSAECONNRESET (and a TTL expiry with WSAENETRESET), which
// on a server socket would be one peer's problem stopping every reader.
void ignoreIcmpErrors(SOCKET s) {
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr);
}

// Asks for ECN bits on receive: IP_RECVECN where Windows has it, the whole
// TOS / traffic class byte otherwise; without either, datagrams report 0.
void enableEcnReporting(SOCKET s, bool v6, bool v4) {
  DWORD on = 1;
  auto opt = [&](int level, int name) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
  };
  if (v6 && !opt(IPPROTO_IPV6, IPV6_RECVECN)) opt(IPPROTO_IPV6, IPV6_RECVTCLASS);
  if (v4 && !opt(IPPROTO_IP, IP_RECVECN)) opt(IPPROTO_IP, IP_RECVTOS);
}

// Errors after which the socket still works: nothing waiting, memory
// pressure, or an ICMP error reported for an earlier send. Anything else
// (WSAENOTSOCK, WSAEFAULT, WSAEINVAL, ...) is a failure of the socket itself.
bool transientReceiveError(int e) {
  switch (e) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAENOBUFS:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAETIMEDOUT:
    case WSAEMSGSIZE:
      return true;
    default:
      return false;
  }
}

// Send errors that concern one datagram or one destination: the datagram is
// dropped like a lost packet and QUIC's recovery takes over.
bool droppedDatagramError(int e) {
  return e == WSAEMSGSIZE || e == WSAECONNREFUSED || e == WSAECONNRESET || e == WSAENETRESET ||
         e == WSAEHOSTUNREACH || e == WSAEHOSTDOWN || e == WSAENETUNREACH || e == WSAENETDOWN || e == WSAEACCES ||
         e == WSAEADDRNOTAVAIL;
}

// A connected socket's own address or network went away.
bool localPathGone(int e) { return e == WSAEADDRNOTAVAIL || e == WSAENETUNREACH || e == WSAENETDOWN; }

}  // namespace

bool resolveAddress(const std::string& host, uint16_t port, SockAddr& out, std::string& err) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) {
    err = "empty host";
    return false;
  }
  if (!winsockStarted()) {
    err = systemText(WSANOTINITIALISED);
    return false;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(widen(h).c_str(), std::to_wstring(port).c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    err = systemText(rc != 0 ? rc : WSAHOST_NOT_FOUND);
    if (res != nullptr) FreeAddrInfoW(res);
    return false;
  }
  setFromSockaddr(out, res->ai_addr, res->ai_addrlen);
  FreeAddrInfoW(res);
  return true;
}

struct UdpRecvBatch::Impl {
  sockaddr_storage names[kMaxDatagrams];
  alignas(WSACMSGHDR) char control[kMaxDatagrams][256];
  std::vector<unsigned char> buffers = std::vector<unsigned char>(kMaxDatagrams * kBufferSize);
};

UdpRecvBatch::UdpRecvBatch() : impl_(new Impl) {}
UdpRecvBatch::~UdpRecvBatch() { delete impl_; }

NativeSocket openUdpServerSocket(uint16_t port, std::string& err) {
  if (!winsockStarted()) {
    err = systemText(WSANOTINITIALISED);
    return kInvalidSocket;
  }
  // No inheritance: a child process must not keep the tunnel's port open.
  SOCKET s = WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = systemText(WSAGetLastError());
    return kInvalidSocket;
  }
  DWORD off = 0, on = 1;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
  // Both: IPv4 datagrams on the dual-stack socket report IP_PKTINFO.
  setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof(on));
  setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof(on));
  // Another program must not be able to take over datagrams sent to our port.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
  enableEcnReporting(s, true, true);
  setBufferSizes(s);
  ignoreIcmpErrors(s);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || !setNonBlocking(s) || !loadExtensions(s)) {
    err = systemText(WSAGetLastError());
    closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<NativeSocket>(s);
}

NativeSocket openTcpServerSocket(uint16_t port, std::string& err) {
  if (!winsockStarted()) {
    err = systemText(WSANOTINITIALISED);
    return kInvalidSocket;
  }
  SOCKET s = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = systemText(WSAGetLastError());
    return kInvalidSocket;
  }
  DWORD off = 0, on = 1;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
  // Another program must not be able to take over connections to our port.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, SOMAXCONN) != 0 ||
      !setNonBlocking(s)) {
    err = systemText(WSAGetLastError());
    closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<NativeSocket>(s);
}

bool udpReportsPeerUnreachable() { return false; }

std::chrono::microseconds udpReceiveGather() { return std::chrono::microseconds(0); }

void closeTcpSocket(NativeSocket s) {
  if (s != kInvalidSocket) closesocket(static_cast<SOCKET>(s));
}

NativeSocket openUdpClientSocket(const SockAddr& server, SockAddr& local, std::string& err) {
  if (!winsockStarted()) {
    err = systemText(WSANOTINITIALISED);
    return kInvalidSocket;
  }
  if (server.len == 0) {
    err = "no server address";
    return kInvalidSocket;
  }
  int family = server.isIPv6() ? AF_INET6 : AF_INET;
  SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = systemText(WSAGetLastError());
    return kInvalidSocket;
  }
  enableEcnReporting(s, family == AF_INET6, family == AF_INET);
  setBufferSizes(s);
  ignoreIcmpErrors(s);
  if (connect(s, asSockaddr(server), static_cast<int>(server.len)) != 0 || !setNonBlocking(s) || !loadExtensions(s)) {
    err = systemText(WSAGetLastError());
    closesocket(s);
    return kInvalidSocket;
  }
  sockaddr_storage ss{};
  int sl = sizeof(ss);
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &sl);
  setFromSockaddr(local, &ss, static_cast<size_t>(sl));
  return static_cast<NativeSocket>(s);
}

void closeUdpSocket(NativeSocket s) {
  if (s != kInvalidSocket) closesocket(static_cast<SOCKET>(s));
}

int udpReceiveBatch(NativeSocket s, UdpRecvBatch& batch, const SockAddr& boundLocal) {
  auto& im = *batch.impl_;
  batch.count = 0;
  const SOCKET sock = static_cast<SOCKET>(s);
  if (!loadExtensions(sock)) return -1;
  LPFN_WSARECVMSG recvMsg = recvMsgFn.load();
  size_t out = 0;
  // Skipped datagrams (truncated ones, ICMP reports) count against the same
  // bound, so one call never spins on a flood of them.
  for (size_t attempt = 0; attempt < 2 * UdpRecvBatch::kMaxDatagrams && out < UdpRecvBatch::kMaxDatagrams;
       ++attempt) {
    unsigned char* buf = im.buffers.data() + out * UdpRecvBatch::kBufferSize;
    WSABUF wbuf{static_cast<ULONG>(UdpRecvBatch::kBufferSize), reinterpret_cast<char*>(buf)};
    WSAMSG h{};
    h.name = reinterpret_cast<sockaddr*>(&im.names[out]);
    h.namelen = sizeof(sockaddr_storage);
    h.lpBuffers = &wbuf;
    h.dwBufferCount = 1;
    h.Control.buf = im.control[out];
    h.Control.len = sizeof(im.control[out]);
    h.dwFlags = 0;
    DWORD n = 0;
    if (recvMsg(sock, &h, &n, nullptr, nullptr) != 0) {
      int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK) break;
      if (!transientReceiveError(e)) {
        if (out > 0) break;  // hand over what arrived; the next call reports the error
        return -1;
      }
      continue;  // a truncated datagram or an ICMP report: skip it, read on
    }
    if (h.dwFlags & MSG_TRUNC) continue;  // larger than any datagram we allow the peer to send
    UdpDatagram& d = batch.datagrams[out];
    d.data = buf;
    d.len = n;
    d.ecn = 0;
    if (h.namelen > 0) {
      setFromSockaddr(d.remote, &im.names[out], static_cast<size_t>(h.namelen));
      if (!d.remote.isIPv6() && boundLocal.isIPv6()) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(d.remote.storage);
        d.remote = mappedV6(sin->sin_addr, sin->sin_port);
      }
    } else {
      d.remote = SockAddr{};
    }
    d.local = boundLocal;
    const uint16_t localPortNet = htons(boundLocal.port());
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&h); c != nullptr; c = WSA_CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        IN6_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
        sockaddr_in6 la{};
        la.sin6_family = AF_INET6;
        la.sin6_addr = pi.ipi6_addr;
        la.sin6_port = localPortNet;
        setFromSockaddr(d.local, &la, sizeof(la));
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        IN_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
        if (boundLocal.isIPv6() || boundLocal.empty()) {
          d.local = mappedV6(pi.ipi_addr, localPortNet);
        } else {
          sockaddr_in la{};
          la.sin_family = AF_INET;
          la.sin_addr = pi.ipi_addr;
          la.sin_port = localPortNet;
          setFromSockaddr(d.local, &la, sizeof(la));
        }
      } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_ECN) ||
                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_ECN) ||
                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
        INT v = 0;
        std::memcpy(&v, WSA_CMSG_DATA(c), std::min<size_t>(sizeof(v), c->cmsg_len - WSA_CMSG_LEN(0)));
        d.ecn = static_cast<uint8_t>(v & 0x3);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        unsigned char tos = 0;
        std::memcpy(&tos, WSA_CMSG_DATA(c), 1);
        d.ecn = tos & 0x3;
      }
    }
    ++out;
  }
  batch.count = out;
  return static_cast<int>(out);
}

namespace {

// Fills the control block of one send: source address and ECN bits.
ULONG buildSendControl(char* buf, size_t cap, const SockAddr& remote, const SockAddr* local, uint8_t ecn) {
  std::memset(buf, 0, cap);
  size_t used = 0;
  auto add = [&](int level, int type, const void* data, size_t len) {
    auto* c = reinterpret_cast<WSACMSGHDR*>(buf + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = WSA_CMSG_LEN(len);
    std::memcpy(WSA_CMSG_DATA(c), data, len);
    used += WSA_CMSG_SPACE(len);
  };
  in_addr v4{};
  const bool toV4 = v4Of(remote, v4);
  if (local != nullptr && local->len > 0) {
    in_addr localV4{};
    if (v4Of(*local, localV4)) {
      // An IPv4 source on the dual-stack socket is named with IP_PKTINFO.
      IN_PKTINFO pi{};
      pi.ipi_addr = localV4;
      add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof(pi));
    } else if (local->isIPv6()) {
      IN6_PKTINFO pi{};
      pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local->storage)->sin6_addr;
      add(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    }
  }
  if (ecn != 0 && ecnSendUsable.load(std::memory_order_relaxed)) {
    INT v = ecn & 0x3;
    if (toV4) {
      add(IPPROTO_IP, IP_ECN, &v, sizeof(v));
    } else {
      add(IPPROTO_IPV6, IPV6_ECN, &v, sizeof(v));
    }
  }
  return static_cast<ULONG>(used);
}

}  // namespace

UdpSendResult udpSendSegments(NativeSocket s, const SockAddr& remote, const SockAddr* local, uint8_t ecn,
                              const unsigned char* data, size_t len, size_t segment, size_t& sent) {
  sent = 0;
  const SOCKET sock = static_cast<SOCKET>(s);
  if (!loadExtensions(sock)) return UdpSendResult::Failed;
  LPFN_WSASENDMSG sendMsg = sendMsgFn.load();
  if (segment == 0) segment = len;
  // Connected client sockets take no destination; the server socket is
  // IPv6, so an IPv4 destination goes in its mapped form.
  SockAddr peer;
  if (local != nullptr) {
    in_addr v4{};
    if (!remote.isIPv6() && v4Of(remote, v4)) {
      peer = mappedV6(v4, reinterpret_cast<const sockaddr_in*>(remote.storage)->sin_port);
    } else {
      peer = remote;
    }
  }
  alignas(WSACMSGHDR) char control[128];
  ULONG controlLen = buildSendControl(control, sizeof(control), remote, local, ecn);

  while (sent < len) {
    const size_t l = std::min(segment, len - sent);
    WSABUF wbuf{static_cast<ULONG>(l), reinterpret_cast<char*>(const_cast<unsigned char*>(data + sent))};
    WSAMSG h{};
    h.name = peer.len ? reinterpret_cast<sockaddr*>(peer.storage) : nullptr;
    h.namelen = static_cast<INT>(peer.len);
    h.lpBuffers = &wbuf;
    h.dwBufferCount = 1;
    h.Control.buf = controlLen ? control : nullptr;
    h.Control.len = controlLen;
    DWORD n = 0;
    if (sendMsg(sock, &h, 0, &n, nullptr, nullptr) == 0) {
      sent += l;
      continue;
    }
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) return UdpSendResult::WouldBlock;
    if (e == WSAEINVAL && ecn != 0 && ecnSendUsable.load(std::memory_order_relaxed)) {
      // The stack does not take the ECN control message: go on without it,
      // for good, and resend this datagram.
      ecnSendUsable.store(false, std::memory_order_relaxed);
      controlLen = buildSendControl(control, sizeof(control), remote, local, ecn);
      continue;
    }
    if (local == nullptr && localPathGone(e)) {
      sent = len;
      return UdpSendResult::NoRoute;
    }
    if (!droppedDatagramError(e)) return UdpSendResult::Failed;
    sent += l;  // refused on its own: dropped like a lost packet
  }
  return UdpSendResult::Sent;
}

std::string lastSocketError() { return systemText(WSAGetLastError()); }

}  // namespace velorift::platform
