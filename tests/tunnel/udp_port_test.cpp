// UdpPort's send side: what a full socket refused stays in the port and goes
// out first once the socket takes sends again; every writer that held back
// meanwhile is told once. A send fault stands in for the full socket.
// Its read side: a steady flow, read in gathered batches, arrives whole and
// in order, and once it stops the port waits without reading. While a read
// gathers, the socket is out of asio's reactor: sends, a refused batch and
// closing must work the same then.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/udp.h"
#include "tunnel/udp_port.h"

namespace velorift {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

struct CountingWriter : PortWriter {
  int told = 0;
  void onPortWritable() override { ++told; }
};

// Refuses one send, as a full socket would.
bool refuseOnce() {
  UdpPort::setSendFault(nullptr);
  return true;
}

// A port connected to a plain socket that reads what it sends.
struct Link {
  asio::io_context io;
  udp::socket peer{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  platform::SockAddr to = platform::loopbackAddress(false, peer.local_endpoint().port());
  std::shared_ptr<UdpPort> port = std::make_shared<UdpPort>(io);
  Link() { peer.non_blocking(true); }
  // The port's cancelled waits end before the context goes.
  ~Link() {
    port->close();
    io.restart();
    io.run();
  }
};

platform::UdpSendResult sendText(Link& l, const std::string& text, const std::shared_ptr<CountingWriter>& w) {
  return l.port->sendOrHold(l.to, nullptr, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         text.size(), w);
}

std::string receive(udp::socket& s) {
  char buf[256];
  asio::error_code ec;
  const size_t n = s.receive(asio::buffer(buf), 0, ec);
  return ec ? std::string() : std::string(buf, n);
}

TEST(UdpPortSend, RefusedBatchIsKeptSentFirstAndEveryWaitingWriterToldOnce) {
  Link l;
  ASSERT_FALSE(l.port->openClient(l.to));
  auto first = std::make_shared<CountingWriter>(), second = std::make_shared<CountingWriter>();

  UdpPort::setSendFault(refuseOnce);
  EXPECT_EQ(platform::UdpSendResult::WouldBlock, sendText(l, "kept", first));
  EXPECT_TRUE(l.port->blocked());
  // Nothing overtakes the kept batch: refused at once, its writer told later.
  EXPECT_EQ(platform::UdpSendResult::WouldBlock, sendText(l, "later", second));
  EXPECT_EQ("", receive(l.peer));

  // The socket is writable: the kept batch goes out, then the writers hear.
  for (int i = 0; i < 100 && first->told == 0; ++i) l.io.run_for(10ms);
  EXPECT_FALSE(l.port->blocked());
  EXPECT_EQ(1, first->told);
  EXPECT_EQ(1, second->told);
  EXPECT_EQ("kept", receive(l.peer));
  EXPECT_EQ("", receive(l.peer)) << "the refused second send was never kept";

  EXPECT_EQ(platform::UdpSendResult::Sent, sendText(l, "again", second));
  EXPECT_EQ("again", receive(l.peer));
  l.io.run_for(20ms);
  EXPECT_EQ(1, first->told);
  EXPECT_EQ(1, second->told);
}

TEST(UdpPortSend, CloseDropsTheKeptBatchAndItsWriters) {
  Link l;
  ASSERT_FALSE(l.port->openClient(l.to));
  auto writer = std::make_shared<CountingWriter>();
  UdpPort::setSendFault(refuseOnce);
  EXPECT_EQ(platform::UdpSendResult::WouldBlock, sendText(l, "kept", writer));
  l.port->close();
  EXPECT_FALSE(l.port->blocked());
  l.io.run_for(50ms);
  EXPECT_EQ(0, writer->told);
  EXPECT_EQ("", receive(l.peer));
}

struct RecordingReceiver : UdpReceiver {
  std::vector<uint32_t> seen;
  // Posted when datagram `hookAt` arrives: it runs once the read turn has
  // ended, which under a steady flow is while the next read gathers.
  std::function<void()> hook;
  uint32_t hookAt = 0;
  asio::io_context* io = nullptr;
  void onDatagram(const platform::UdpDatagram& d) override {
    uint32_t n = 0;
    if (d.len >= sizeof(n)) std::memcpy(&n, d.data, sizeof(n));
    seen.push_back(n);
    if (hook && n == hookAt) asio::post(*io, std::exchange(hook, nullptr));
  }
  bool onReceiveFailed(const std::string&) override { return false; }
  bool readsMayGather() const override { return true; }  // as on a long path
};

std::atomic<int> receiveCalls{0};
bool countReceive() {
  receiveCalls.fetch_add(1);
  return false;
}

constexpr uint32_t kCount = 400;

// One datagram every 100 us to `port`: a flow it reads a batch at a time.
std::thread steadyFlow(udp::socket& from, uint16_t port) {
  return std::thread([&from, port] {
    const auto to = udp::endpoint(asio::ip::address_v4::loopback(), port);
    for (uint32_t i = 0; i < kCount; ++i) {
      asio::error_code ignored;
      from.send_to(asio::buffer(&i, sizeof(i)), to, 0, ignored);
      std::this_thread::sleep_for(100us);
    }
  });
}

// Runs `l` until `done`, failing only when nothing arrives for 5 s.
void runWhileArriving(Link& l, const RecordingReceiver& rx, const std::function<bool()>& done) {
  size_t had = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - lastProgress < 5s) {
    l.io.run_for(10ms);
    if (rx.seen.size() != had) {
      had = rx.seen.size();
      lastProgress = std::chrono::steady_clock::now();
    }
  }
}

TEST(UdpPortReceive, ASteadyFlowArrivesWholeInOrderAndAQuietPortStopsReading) {
  Link l;
  ASSERT_FALSE(l.port->openClient(l.to));
  RecordingReceiver rx;
  l.port->startReading(rx);
  std::thread sender = steadyFlow(l.peer, l.port->local().port());
  runWhileArriving(l, rx, [&] { return rx.seen.size() >= kCount; });
  sender.join();
  ASSERT_EQ(kCount, rx.seen.size());
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i, rx.seen[i]) << "out of order at " << i;

  // Quiet now: after at most a last look, the port only waits for readiness.
  UdpPort::setReceiveFault(countReceive);
  l.io.run_for(20ms);
  const int settled = receiveCalls.load();
  l.io.run_for(100ms);
  UdpPort::setReceiveFault(nullptr);
  EXPECT_EQ(settled, receiveCalls.load()) << "a quiet port kept reading";
  EXPECT_LE(settled, 2);
}

TEST(UdpPortReceive, WhileAReadGathersARefusedBatchWaitsForRoomAndReadingGoesOn) {
  Link l;
  ASSERT_FALSE(l.port->openClient(l.to));
  RecordingReceiver rx;
  rx.io = &l.io;
  auto writer = std::make_shared<CountingWriter>();
  platform::UdpSendResult refused = platform::UdpSendResult::Sent;
  rx.hookAt = 100;
  rx.hook = [&] {
    UdpPort::setSendFault(refuseOnce);
    refused = sendText(l, "during", writer);
  };
  l.port->startReading(rx);
  std::thread sender = steadyFlow(l.peer, l.port->local().port());
  runWhileArriving(l, rx, [&] { return rx.seen.size() >= kCount && writer->told > 0; });
  sender.join();
  EXPECT_EQ(platform::UdpSendResult::WouldBlock, refused);
  EXPECT_EQ(1, writer->told);
  EXPECT_FALSE(l.port->blocked());
  // The peer's socket holds the kept batch among nothing else it was sent.
  EXPECT_EQ("during", receive(l.peer));
  ASSERT_EQ(kCount, rx.seen.size());
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i, rx.seen[i]) << "out of order at " << i;
}

TEST(UdpPortReceive, ClosingWhileAReadGathersFreesTheSocket) {
  Link l;
  ASSERT_FALSE(l.port->openClient(l.to));
  const uint16_t localPort = l.port->local().port();
  RecordingReceiver rx;
  rx.io = &l.io;
  bool closed = false;
  platform::UdpSendResult sentDuring = platform::UdpSendResult::Failed;
  rx.hookAt = 100;
  rx.hook = [&] {
    sentDuring = sendText(l, "during", std::make_shared<CountingWriter>());
    l.port->close();
    closed = true;
  };
  l.port->startReading(rx);
  std::thread sender = steadyFlow(l.peer, localPort);
  runWhileArriving(l, rx, [&] { return closed; });
  sender.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(platform::UdpSendResult::Sent, sentDuring);
  EXPECT_EQ("during", receive(l.peer));
  EXPECT_FALSE(l.port->isOpen());
  // The port is free again: the socket was closed, not left behind.
  asio::error_code ec;
  udp::socket again(l.io);
  again.open(udp::v4(), ec);
  ASSERT_FALSE(ec);
  again.bind(udp::endpoint(asio::ip::address_v4::any(), localPort), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace velorift
