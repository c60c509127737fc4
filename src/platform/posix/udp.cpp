// Linux UDP I/O for the tunnel engine: recvmmsg, UDP GSO (sendmmsg when the
// kernel lacks it), IPV6_PKTINFO/IP_PKTINFO and ECN through IP_TOS/IPV6_TCLASS.
#include "platform/udp.h"
#include "platform/sock_addr_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
// The Linux option number, for system headers that do not define it.
#define UDP_SEGMENT 103
#endif

namespace velorift::platform {

namespace {

// Shared by all sockets of the process. It goes from true to false once and stays there. Relaxed
// access is enough because no other data depends on it; a late reader merely makes one more GSO
// attempt.
std::atomic<bool> gsoUsable{true};

const sockaddr* asSockaddr(const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage); }

// True for IPv4 addresses in IPv6 form, such as ::ffff:192.0.2.1. Packets to them leave as IPv4,
// which decides the kind of ECN control message in buildSendControl.
bool isV4Mapped(const SockAddr& a) {
  if (!a.isIPv6()) return false;
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.storage);
  return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr);
}

void setBufferSizes(int fd) {
  // Large buffers absorb the bursts of a fast sender between engine turns.
  int size = 8 * 1024 * 1024;
  // The results are ignored because the size is a wish: the kernel caps it at its configured
  // limits and the socket works with less.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Errors after which the socket still works: nothing waiting, memory
// pressure, or an ICMP error reported for an earlier send (which the recv
// call consumes). Anything else (EBADF, ENOTSOCK, EFAULT, EINVAL) is a
// failure of the socket itself.
bool transientReceiveError(int e) {
  switch (e) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled where the two values differ; equal ones would be a duplicate case label.
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case EPROTO:
    case EMSGSIZE:
    case ETIMEDOUT:
    case EPERM:  // a firewall rule refused an earlier send
      return true;
    default:
      return false;
  }
}

// Send errors that concern one datagram or one destination: the datagram is
// dropped like a lost packet and QUIC's recovery takes over.
bool droppedDatagramError(int e) {
  // This list includes the localPathGone errors, so udpSendSegments must test for those first on a
  // connected socket.
  return e == EMSGSIZE || e == ECONNREFUSED || e == ECONNRESET || e == EHOSTUNREACH || e == EHOSTDOWN ||
         e == ENETUNREACH || e == ENETDOWN || e == EPERM || e == EACCES || e == EADDRNOTAVAIL;
}

// A connected socket's own address or network went away.
bool localPathGone(int e) { return e == EADDRNOTAVAIL || e == ENETUNREACH || e == ENETDOWN; }

std::string errnoText(int e) {
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave buf untouched, so the returned pointer
  // is used, not buf.
  return std::string(strerror_r(e, buf, sizeof(buf)));
}

}  // namespace

bool resolveAddress(const std::string& host, uint16_t port, SockAddr& out, std::string& err) {
  std::string h = host;
  // Strips the brackets of an IPv6 literal, since getaddrinfo wants ::1 rather than [::1].
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) {
    err = "empty host";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    err = gai_strerror(rc);
    return false;
  }
  // The first result wins, in the order the system resolver prefers; later addresses are not
  // tried. On failure `out` is left as it was.
  setFromSockaddr(out, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

// Storage for one recvmmsg call, reused from call to call. Entry i of msgs points at entry i of
// iovs, names and control, and at the slot of buffers that starts at i * kBufferSize.
struct UdpRecvBatch::Impl {
  mmsghdr msgs[kMaxDatagrams];
  iovec iovs[kMaxDatagrams];
  sockaddr_storage names[kMaxDatagrams];
  // Control headers are read in place, so the array needs the alignment of cmsghdr.
  alignas(cmsghdr) unsigned char control[kMaxDatagrams][256];
  std::vector<unsigned char> buffers = std::vector<unsigned char>(kMaxDatagrams * kBufferSize);
};

UdpRecvBatch::UdpRecvBatch() : impl_(new Impl) {}
UdpRecvBatch::~UdpRecvBatch() { delete impl_; }

NativeSocket openUdpServerSocket(uint16_t port, std::string& err) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errnoText(errno);
    return kInvalidSocket;
  }
  int off = 0, on = 1;
  // With V6ONLY off, one socket serves both families and IPv4 peers appear as mapped IPv6
  // addresses. It must be set before bind.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  // Makes the kernel report the address each packet was sent to. The socket is bound to the
  // wildcard address, so udpReceiveBatch could not learn it otherwise, and a reply needs it as its
  // source.
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
  setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));  // IPv4 packets on the dual-stack socket
  setBufferSizes(fd);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || !setNonBlocking(fd)) {
    // The text is taken before close, which may change errno.
    err = errnoText(errno);
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

NativeSocket openTcpServerSocket(uint16_t port, std::string& err) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errnoText(errno);
    return kInvalidSocket;
  }
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  // Connections of the last run still in TIME_WAIT must not block a restart.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, SOMAXCONN) != 0) {
    err = errnoText(errno);
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

// On a connected socket Linux reports an ICMP port-unreachable as ECONNREFUSED, which
// udpReceiveBatch turns into kUdpPeerUnreachable.
bool udpReportsPeerUnreachable() { return true; }

std::chrono::microseconds udpReceiveGather() { return std::chrono::microseconds(500); }

void closeTcpSocket(NativeSocket s) {
  if (s != kInvalidSocket) close(static_cast<int>(s));
}

NativeSocket openUdpClientSocket(const SockAddr& server, SockAddr& local, std::string& err) {
  int family = server.isIPv6() ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errnoText(errno);
    return kInvalidSocket;
  }
  int on = 1;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
  } else {
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
  }
  setBufferSizes(fd);
  // Connecting a UDP socket sends nothing. It fixes the peer, makes the kernel pick the route and
  // local address, filters out other senders and lets ICMP errors reach this socket.
  if (connect(fd, asSockaddr(server), server.len) != 0 || !setNonBlocking(fd)) {
    err = errnoText(errno);
    close(fd);
    return kInvalidSocket;
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  // Must follow connect: before it the socket has no concrete local address or port to report.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  setFromSockaddr(local, &ss, sl);
  return fd;
}

void closeUdpSocket(NativeSocket s) {
  if (s != kInvalidSocket) close(static_cast<int>(s));
}

// Returns the number of usable datagrams, 0 when there is nothing to process, kUdpPeerUnreachable,
// or -1 when the socket itself failed. The data pointers refer to the batch's own buffers, so the
// next call with the same batch overwrites them.
int udpReceiveBatch(NativeSocket s, UdpRecvBatch& batch, const SockAddr& boundLocal) {
  auto& im = *batch.impl_;
  // The headers are refilled on every call because recvmmsg overwrites the name length, control
  // length and flags. Stale lengths would shrink the room for the next packet's address and
  // control data.
  for (size_t i = 0; i < UdpRecvBatch::kMaxDatagrams; ++i) {
    im.iovs[i].iov_base = im.buffers.data() + i * UdpRecvBatch::kBufferSize;
    im.iovs[i].iov_len = UdpRecvBatch::kBufferSize;
    msghdr& h = im.msgs[i].msg_hdr;
    h.msg_name = &im.names[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &im.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = im.control[i];
    h.msg_controllen = sizeof(im.control[i]);
    h.msg_flags = 0;
    im.msgs[i].msg_len = 0;
  }
  // Cleared before the call so that the error returns below leave an empty batch.
  batch.count = 0;
  int n;
  do {
    n = recvmmsg(static_cast<int>(s), im.msgs, UdpRecvBatch::kMaxDatagrams, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // Must come before the transient test, which also accepts ECONNREFUSED and would report it as 0.
  if (n < 0 && errno == ECONNREFUSED) return kUdpPeerUnreachable;
  if (n < 0) return transientReceiveError(errno) ? 0 : -1;
  // Counts the kept datagrams apart from the received ones. If the second of three is truncated,
  // slots 0 and 2 become datagrams 0 and 1, and their data stays where it was received.
  size_t out = 0;
  for (int i = 0; i < n; ++i) {
    msghdr& h = im.msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we allow the peer to send
    UdpDatagram& d = batch.datagrams[out];
    d.data = static_cast<unsigned char*>(im.iovs[i].iov_base);
    d.len = im.msgs[i].msg_len;
    d.ecn = 0;
    if (h.msg_namelen > 0) {
      setFromSockaddr(d.remote, &im.names[i], h.msg_namelen);
    } else {
      d.remote = SockAddr{};
    }
    // The fallback for sockets that do not ask for packet info, such as the client's; a PKTINFO
    // message below replaces it.
    d.local = boundLocal;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        // Copied out because control data need not be aligned for the structure.
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        sockaddr_in6 la{};
        la.sin6_family = AF_INET6;
        la.sin6_addr = pi.ipi6_addr;
        // Packet info carries an address but no port, so the port comes from the bound address.
        la.sin6_port = htons(boundLocal.port());
        setFromSockaddr(d.local, &la, sizeof(la));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
        // ECN is the low two bits of the traffic class: 0xBA & 0x3 gives 2, and the upper six bits
        // are dropped.
        d.ecn = static_cast<uint8_t>(tclass & 0x3);
      } else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
        // Linux delivers the IPv4 value as a single byte, unlike the int of IPV6_TCLASS.
        unsigned char tos = 0;
        std::memcpy(&tos, CMSG_DATA(c), 1);
        d.ecn = tos & 0x3;
      }
    }
    ++out;
  }
  batch.count = out;
  // Can be 0 even though packets arrived, when all of them were truncated.
  return static_cast<int>(out);
}

namespace {

// Fills the control block of one send: source address, ECN bits, GSO size.
size_t buildSendControl(unsigned char* buf, size_t cap, const SockAddr& remote, const SockAddr* local, uint8_t ecn,
                        size_t segment) {
  // This header exists so that CMSG_FIRSTHDR can find the first slot; the caller puts the returned
  // length into its real header. The buffer must hold all three messages: on 64-bit Linux 40 + 24
  // + 24 = 88 bytes, within the callers' 128.
  msghdr h{};
  h.msg_control = buf;
  h.msg_controllen = cap;
  std::memset(buf, 0, cap);
  size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  bool mapped = isV4Mapped(remote);
  // Sends from the address the peer used, which matters on a host with several. The interface
  // index stays 0, leaving that choice to routing.
  if (local != nullptr && local->isIPv6()) {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local->storage)->sin6_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    used += CMSG_SPACE(sizeof(in6_pktinfo));
    // Steps to the next header by hand. CMSG_SPACE includes the padding, so the position stays
    // aligned.
    c = reinterpret_cast<cmsghdr*>(buf + used);
  }
  if (ecn != 0) {
    // A mapped address takes the IPv4 branch, because the packet leaves with an IPv4 header and
    // the IPv6 traffic class would not apply.
    if (remote.isIPv6() && !mapped) {
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_TCLASS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      int tclass = ecn;
      std::memcpy(CMSG_DATA(c), &tclass, sizeof(tclass));
      used += CMSG_SPACE(sizeof(int));
    } else {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_TOS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      int tos = ecn;
      std::memcpy(CMSG_DATA(c), &tos, sizeof(tos));
      used += CMSG_SPACE(sizeof(int));
    }
    c = reinterpret_cast<cmsghdr*>(buf + used);
  }
  if (segment > 0) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel expects a 16-bit size, so a segment must not exceed 65535.
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    used += CMSG_SPACE(sizeof(uint16_t));
  }
  return used;
}

}  // namespace

// Sends `data` as datagrams of `segment` bytes, the last one possibly shorter: 3000 bytes at 1200
// make 1200, 1200 and 600. `segment` must not be 0, or the loop below would make no progress. A
// null `local` means a connected socket. `sent` counts the bytes dealt with, including dropped
// ones, so after WouldBlock the rest starts at data + sent.
UdpSendResult udpSendSegments(NativeSocket s, const SockAddr& remote, const SockAddr* local, uint8_t ecn,
                              const unsigned char* data, size_t len, size_t segment, size_t& sent) {
  sent = 0;
  int fd = static_cast<int>(s);
  // Connected client sockets take no destination.
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  if (local != nullptr) {
    std::memcpy(&peer, remote.storage, remote.len);
    peerLen = remote.len;
  }
  alignas(cmsghdr) unsigned char control[128];

  // A single datagram gains nothing from GSO and goes straight to the loop below.
  if (gsoUsable.load(std::memory_order_relaxed) && len > segment) {
    iovec iov{const_cast<unsigned char*>(data), len};
    msghdr h{};
    h.msg_name = peerLen ? &peer : nullptr;
    h.msg_namelen = peerLen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = buildSendControl(control, sizeof(control), remote, local, ecn, segment);
    ssize_t n;
    do {
      n = sendmsg(fd, &h, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      // A GSO send is accepted as a whole or not at all, so there is no partial count to handle.
      sent = len;
      return UdpSendResult::Sent;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return UdpSendResult::WouldBlock;
    // Tested before droppedDatagramError, which shares these codes. On a connected socket they
    // mean its own path is gone; on the server socket they concern one destination and count as
    // loss.
    if (local == nullptr && localPathGone(errno)) {
      sent = len;
      return UdpSendResult::NoRoute;
    }
    if (errno == EMSGSIZE) {
      // Too large as one GSO send for this route: datagram by datagram below,
      // so only a datagram that is itself too large is dropped.
    } else if (droppedDatagramError(errno)) {
      sent = len;
      return UdpSendResult::Sent;
    } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // `sent` is still 0, so the loop below sends the same data again in full, one datagram per
      // message.
      gsoUsable.store(false, std::memory_order_relaxed);  // no GSO here: fall back for good
    } else {
      return UdpSendResult::Failed;
    }
  }

  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  // Segment 0 leaves out the GSO message. The messages share this block, since they have the same
  // source and ECN bits.
  size_t controlLen = buildSendControl(control, sizeof(control), remote, local, ecn, 0);
  // Each round starts again from `sent`, so a partly accepted batch continues at the first
  // datagram not taken. 100 datagrams go out as 64 and then 36 if the kernel takes full batches.
  while (sent < len) {
    size_t count = 0;
    for (size_t off = sent; off < len && count < kMax; off += segment, ++count) {
      size_t l = std::min(segment, len - off);
      iovs[count] = iovec{const_cast<unsigned char*>(data + off), l};
      msghdr& h = msgs[count].msg_hdr;
      h = msghdr{};
      h.msg_name = peerLen ? &peer : nullptr;
      h.msg_namelen = peerLen;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
      h.msg_control = controlLen ? control : nullptr;
      h.msg_controllen = controlLen;
    }
    int n;
    do {
      n = sendmmsg(fd, msgs, static_cast<unsigned>(count), 0);
    } while (n < 0 && errno == EINTR);
    // sendmmsg fails as a whole when its first datagram fails. An error further on shows as a
    // short count, and that datagram is then first in the next round.
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return UdpSendResult::WouldBlock;
      if (local == nullptr && localPathGone(errno)) {
        sent = len;
        return UdpSendResult::NoRoute;
      }
      if (!droppedDatagramError(errno)) return UdpSendResult::Failed;
      // The first datagram of this call was refused on its own: skip it and
      // go on with the rest.
      sent += iovs[0].iov_len;
      continue;
    }
    // Adds the real lengths because the last datagram may be shorter than `segment`.
    for (int i = 0; i < n; ++i) sent += iovs[i].iov_len;
  }
  return UdpSendResult::Sent;
}

// Reads the calling thread's errno, so call it right after the failed operation, before another
// call can change it.
std::string lastSocketError() { return errnoText(errno); }

}  // namespace velorift::platform
