// The batched UDP layer under error conditions that must not stop a reader.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
  // on the next call, which must read as "nothing waiting", every time.
  peer.reset();
  const unsigned char probe[32] = {1};
  for (int i = 0; i < 3; ++i) {
    size_t sent = 0;
    EXPECT_NE(UdpSendResult::Failed, udpSendSegments(s, server, nullptr, 0, probe, sizeof(probe), sizeof(probe), sent));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, udpReceiveBatch(s, batch, local)) << "round " << i;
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
