// The batched UDP layer through the platform seam alone: addresses, packet
// info, batches, segments, and error conditions that must not stop a reader.
// The same source runs on the Linux build and, under wine, the Windows one.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"

namespace velorift::platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Receives until something arrives, an error is reported or the time is up.
int receiveWithin(NativeSocket s, UdpRecvBatch& batch, const SockAddr& local, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int n = 0;
  while ((n = udpReceiveBatch(s, batch, local)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return n;
}

// A port that was free a moment ago (both families).
uint16_t freeUdpPort(asio::io_context& io) {
  udp::socket probe(io, udp::endpoint(udp::v6(), 0));
  return probe.local_endpoint().port();
}

SockAddr resolved(const std::string& host, uint16_t port) {
  SockAddr a;
  std::string err;
  EXPECT_TRUE(resolveAddress(host, port, a, err)) << host << ": " << err;
  return a;
}

// One datagram on an Asio socket, or "" when none comes in time.
std::string receiveOn(udp::socket& sock, udp::endpoint& from, std::chrono::milliseconds limit) {
  sock.non_blocking(true);
  char buf[2048];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::error_code ec;
    size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) return std::string(buf, n);
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

std::string text(const UdpDatagram& d) { return std::string(reinterpret_cast<char*>(d.data), d.len); }

TEST(UdpAddresses, ResolveFormatAndCompare) {
  struct Case {
    std::string host;
    bool ipv6;
    std::string shown;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1:443"},
      {"::1", true, "[::1]:443"},
      {"[::1]", true, "[::1]:443"},
      {"::ffff:127.0.0.1", true, "[::ffff:127.0.0.1]:443"},
  };
  for (const Case& c : cases) {
    SockAddr a = resolved(c.host, 443);
    EXPECT_EQ(c.ipv6, a.isIPv6()) << c.host;
    EXPECT_EQ(443, a.port()) << c.host;
    EXPECT_EQ(c.shown, a.toString()) << c.host;
  }
  EXPECT_EQ("127.0.0.1:9", loopbackAddress(false, 9).toString());
  EXPECT_EQ("[::1]:9", loopbackAddress(true, 9).toString());
  EXPECT_TRUE(loopbackAddress(true, 9) == resolved("::1", 9));
  EXPECT_FALSE(loopbackAddress(true, 9) == resolved("::1", 10));
  EXPECT_FALSE(loopbackAddress(false, 9) == resolved("::ffff:127.0.0.1", 9));

  SockAddr out;
  std::string err;
  EXPECT_FALSE(resolveAddress("", 1, out, err));
  EXPECT_FALSE(resolveAddress("[]", 1, out, err));
  EXPECT_FALSE(err.empty());
}

// The dual-stack server socket reports which local address each datagram was
// sent to, and a reply sent from that address arrives from it: the peer sees
// the address it wrote to, as QUIC requires.
TEST(UdpServerSocket, PacketInfoNamesTheLocalAddressAndRepliesLeaveFromIt) {
  asio::io_context io;
  const uint16_t port = freeUdpPort(io);
  std::string err;
  NativeSocket server = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, server) << err;
  // The wildcard stands in only when no packet info comes: seeing it below
  // means packet info is missing.
  const SockAddr wildcard = resolved("::", port);
  UdpRecvBatch batch;

  struct Case {
    asio::ip::address peerAddress;
    std::string local;   // as the server reports it
    std::string remote;  // the peer's address as the server names it
  } cases[] = {
      {asio::ip::address_v4::loopback(), "[::ffff:127.0.0.1]:" + std::to_string(port), "[::ffff:127.0.0.1]"},
      {asio::ip::address_v6::loopback(), "[::1]:" + std::to_string(port), "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerAddress.to_string());
    udp::socket peer(io, udp::endpoint(c.peerAddress, 0));
    const uint16_t peerPort = peer.local_endpoint().port();
    peer.send_to(asio::buffer("ping", 4), udp::endpoint(c.peerAddress, port));
    ASSERT_EQ(1, receiveWithin(server, batch, wildcard, 2s));
    const UdpDatagram& d = batch.datagrams[0];
    EXPECT_EQ("ping", text(d));
    EXPECT_EQ(c.local, d.local.toString());
    EXPECT_EQ(c.remote + ":" + std::to_string(peerPort), d.remote.toString());

    const std::string reply = "pong";
    size_t sent = 0;
    ASSERT_EQ(UdpSendResult::Sent, udpSendSegments(server, d.remote, &d.local, 0,
                                                   reinterpret_cast<const unsigned char*>(reply.data()),
                                                   reply.size(), reply.size(), sent));
    EXPECT_EQ(reply.size(), sent);
    udp::endpoint from;
    EXPECT_EQ("pong", receiveOn(peer, from, 2s));
    EXPECT_EQ(udp::endpoint(c.peerAddress, port), from);
  }
  closeUdpSocket(server);
}

// Segments go out as separate datagrams of the segment size, the last one
// shorter, in order; a connected client socket sends them without a
// destination and reads the replies with its bound address as local.
TEST(UdpClientSocket, SegmentsArriveAsSeparateDatagramsBothWays) {
  asio::io_context io;
  const uint16_t port = freeUdpPort(io);
  std::string err;
  NativeSocket server = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, server) << err;
  SockAddr local;
  NativeSocket client = openUdpClientSocket(loopbackAddress(false, port), local, err);
  ASSERT_NE(kInvalidSocket, client) << err;
  EXPECT_EQ("127.0.0.1", local.toString().substr(0, 9));
  EXPECT_NE(0, local.port());

  std::string payload;
  for (int i = 0; i < 3 * 100 + 7; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  size_t sent = 0;
  ASSERT_EQ(UdpSendResult::Sent, udpSendSegments(client, loopbackAddress(false, port), nullptr, 0,
                                                 reinterpret_cast<const unsigned char*>(payload.data()),
                                                 payload.size(), 100, sent));
  EXPECT_EQ(payload.size(), sent);

  UdpRecvBatch batch;
  std::string got;
  std::vector<size_t> sizes;
  SockAddr clientAsSeen, serverLocal;
  const SockAddr wildcard = resolved("::", port);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (sizes.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    int n = receiveWithin(server, batch, wildcard, 200ms);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      got += text(batch.datagrams[i]);
      sizes.push_back(batch.datagrams[i].len);
      clientAsSeen = batch.datagrams[i].remote;
      serverLocal = batch.datagrams[i].local;
    }
  }
  EXPECT_EQ((std::vector<size_t>{100, 100, 100, 7}), sizes);
  EXPECT_EQ(payload, got);
  EXPECT_EQ("[::ffff:127.0.0.1]:" + std::to_string(local.port()), clientAsSeen.toString());

  // The reply, marked ECT(0): where the stack reports ECN the client sees the
  // mark; where it cannot, the datagram still arrives (unmarked).
  const std::string reply = "reply";
  ASSERT_EQ(UdpSendResult::Sent, udpSendSegments(server, clientAsSeen, &serverLocal, 2,
                                                 reinterpret_cast<const unsigned char*>(reply.data()), reply.size(),
                                                 reply.size(), sent));
  ASSERT_EQ(1, receiveWithin(client, batch, local, 2s));
  EXPECT_EQ("reply", text(batch.datagrams[0]));
  EXPECT_TRUE(batch.datagrams[0].local == local) << batch.datagrams[0].local.toString();
  EXPECT_TRUE(batch.datagrams[0].remote == loopbackAddress(false, port)) << batch.datagrams[0].remote.toString();
#ifdef __linux__
  EXPECT_EQ(2, batch.datagrams[0].ecn);
#else
  EXPECT_TRUE(batch.datagrams[0].ecn == 0 || batch.datagrams[0].ecn == 2);
#endif
  closeUdpSocket(client);
  closeUdpSocket(server);
}

// More datagrams than one batch holds: a full batch, then the rest, then
// nothing (not an error); each datagram keeps its own buffer.
TEST(UdpServerSocket, FullBatchThenTheRestThenNothing) {
  asio::io_context io;
  const uint16_t port = freeUdpPort(io);
  std::string err;
  NativeSocket server = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, server) << err;
  udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const size_t total = UdpRecvBatch::kMaxDatagrams + 5;
  for (size_t i = 0; i < total; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    peer.send_to(asio::buffer(msg), udp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  std::this_thread::sleep_for(50ms);
  UdpRecvBatch batch;
  const SockAddr wildcard = resolved("::", port);
  std::vector<std::string> got;
  int first = udpReceiveBatch(server, batch, wildcard);
  EXPECT_EQ(static_cast<int>(UdpRecvBatch::kMaxDatagrams), first);
  for (size_t i = 0; i < batch.count; ++i) got.push_back(text(batch.datagrams[i]));
  ASSERT_EQ(5, receiveWithin(server, batch, wildcard, 2s));
  for (size_t i = 0; i < batch.count; ++i) got.push_back(text(batch.datagrams[i]));
  EXPECT_EQ(0, udpReceiveBatch(server, batch, wildcard));
  EXPECT_EQ(0u, batch.count);
  ASSERT_EQ(total, got.size());
  for (size_t i = 0; i < total; ++i) EXPECT_EQ("datagram " + std::to_string(i), got[i]);
  closeUdpSocket(server);
}

// A second copy of the program cannot open the tunnel port while the first
// holds it, and says why.
TEST(UdpServerSocket, SecondSocketOnTheSamePortIsRefused) {
  asio::io_context io;
  const uint16_t port = freeUdpPort(io);
  std::string err;
  NativeSocket first = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, first) << err;
  std::string err2;
  EXPECT_EQ(kInvalidSocket, openUdpServerSocket(port, err2));
  EXPECT_FALSE(err2.empty());
  closeUdpSocket(first);
  // Released on close: the port opens again.
  NativeSocket again = openUdpServerSocket(port, err);
  EXPECT_NE(kInvalidSocket, again) << err;
  closeUdpSocket(again);
}

// An ICMP port-unreachable for a datagram the server sent must not break or
// stop the next receive (on Windows it would, as WSAECONNRESET, unless
// turned off).
TEST(UdpServerSocket, UnreachablePeerDoesNotStopReceiving) {
  asio::io_context io;
  const uint16_t port = freeUdpPort(io);
  const uint16_t closed = freeUdpPort(io);
  std::string err;
  NativeSocket server = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, server) << err;
  const SockAddr wildcard = resolved("::", port);
  UdpRecvBatch batch;
  const unsigned char probe[16] = {7};
  for (const char* host : {"::ffff:127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    size_t sent = 0;
    const SockAddr from = resolved(host, port);
    EXPECT_NE(UdpSendResult::Failed,
              udpSendSegments(server, resolved(host, closed), &from, 0, probe, sizeof(probe), sizeof(probe), sent));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, udpReceiveBatch(server, batch, wildcard));

    udp::socket peer(io, udp::endpoint(std::string(host) == "::1" ? asio::ip::address(asio::ip::address_v6::loopback())
                                                                   : asio::ip::address(asio::ip::address_v4::loopback()),
                                       0));
    peer.send_to(asio::buffer("after", 5), udp::endpoint(peer.local_endpoint().address(), port));
    ASSERT_EQ(1, receiveWithin(server, batch, wildcard, 2s));
    EXPECT_EQ("after", text(batch.datagrams[0]));
  }
  closeUdpSocket(server);
}

TEST(UdpErrors, RefusedPeerIsNotAFailureOfTheSocket) {
  asio::io_context io;
  auto peer = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = peer->local_endpoint().port();
  std::string err;
  SockAddr server, local;
  ASSERT_TRUE(resolveAddress("127.0.0.1", port, server, err)) << err;
  NativeSocket s = openUdpClientSocket(server, local, err);
  ASSERT_NE(kInvalidSocket, s) << err;
  UdpRecvBatch batch;

  // Nothing listens: the ICMP port-unreachable comes back as ECONNREFUSED
  // on the next call, which must read as the peer's port being closed (or
  // nothing waiting), never as a failure of the socket, every time.
  peer.reset();
  const unsigned char probe[32] = {1};
  int unreachable = 0;
  for (int i = 0; i < 3; ++i) {
    size_t sent = 0;
    EXPECT_NE(UdpSendResult::Failed, udpSendSegments(s, server, nullptr, 0, probe, sizeof(probe), sizeof(probe), sent));
    std::this_thread::sleep_for(20ms);
    const int n = udpReceiveBatch(s, batch, local);
    EXPECT_TRUE(n == 0 || n == kUdpPeerUnreachable) << "round " << i << ": " << n;
    if (n == kUdpPeerUnreachable) ++unreachable;
  }
  // Windows client sockets are told to ignore these reports.
  if (platform::udpReportsPeerUnreachable()) {
    EXPECT_GT(unreachable, 0) << "the ICMP report is passed on";
  }

  // The same socket still receives once the peer is back.
  udp::socket back(io, udp::endpoint(asio::ip::address_v4::loopback(), port));
  back.send_to(asio::buffer("hello", 5), udp::endpoint(asio::ip::address_v4::loopback(), local.port()));
  ASSERT_EQ(1, receiveWithin(s, batch, local, 2s));
  EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(batch.datagrams[0].data), batch.datagrams[0].len));
  closeUdpSocket(s);
}

TEST(UdpErrors, OversizedDatagramsAreDroppedAloneOnBothSides) {
  asio::io_context io;
  std::string err;
  uint16_t port = 0;
  {
    udp::socket probe(io, udp::endpoint(udp::v6(), 0));
    port = probe.local_endpoint().port();
  }
  NativeSocket server = openUdpServerSocket(port, err);
  ASSERT_NE(kInvalidSocket, server) << err;
  SockAddr to, local;
  ASSERT_TRUE(resolveAddress("127.0.0.1", port, to, err)) << err;
  NativeSocket client = openUdpClientSocket(to, local, err);
  ASSERT_NE(kInvalidSocket, client) << err;

  // Larger than any UDP datagram: refused by the kernel, dropped like a lost
  // packet, not a failure of the socket.
  std::string huge(70000, 'x');
  size_t sent = 0;
  EXPECT_EQ(UdpSendResult::Sent, udpSendSegments(client, to, nullptr, 0, reinterpret_cast<unsigned char*>(huge.data()),
                                                 huge.size(), huge.size(), sent));
  // Larger than the receive buffers: skipped by the reader, which goes on.
  std::string big(4000, 'b'), small = "small";
  EXPECT_EQ(UdpSendResult::Sent, udpSendSegments(client, to, nullptr, 0, reinterpret_cast<unsigned char*>(big.data()),
                                                 big.size(), big.size(), sent));
  EXPECT_EQ(UdpSendResult::Sent, udpSendSegments(client, to, nullptr, 0,
                                                 reinterpret_cast<unsigned char*>(small.data()), small.size(),
                                                 small.size(), sent));
  UdpRecvBatch batch;
  const SockAddr bound = loopbackAddress(true, port);
  ASSERT_EQ(1, receiveWithin(server, batch, bound, 2s));
  EXPECT_EQ("small", std::string(reinterpret_cast<char*>(batch.datagrams[0].data), batch.datagrams[0].len));
  closeUdpSocket(client);
  closeUdpSocket(server);
}

}  // namespace
}  // namespace velorift::platform
