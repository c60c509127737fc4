// TunnelManager's runs: Stop and an immediate Start on the same port, a
// socket failure during Stop, cycles that give back what a run held, the
// start errors, a new certificate for each run.
#include <cstdio>
#include <cstdlib>
#include <future>

#include "tunnel_fixture.h"
#include "support/process_probe.h"
#include "tunnel/udp_port.h"

namespace velorift {
namespace {

using namespace test;

TEST_F(TunnelTest, StopEndsEverySessionAndFreesThePortForAnImmediateStart) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto a = c->OpenRawStream();
  auto b = c->OpenRawStream();
  ASSERT_TRUE(a->Write(buildPreamble(kKey)));
  ASSERT_TRUE(b->Write(buildPreamble(kKey)));
  ASSERT_TRUE(waitActive(2));

  tunnel_.Stop();
  EXPECT_FALSE(tunnel_.IsRunning());
  ASSERT_FALSE(tunnel_.Start(config(svc.port()))) << "port must be free right after Stop";
  ASSERT_TRUE(waitActive(0));
  ASSERT_TRUE(waitCount(kSessionEnd, 2));
  EXPECT_EQ(1, count("[-] QUIC 隧道已停止监听并切断当前会话"));
  EXPECT_TRUE(c->WaitClosed(5s)) << "the client learns that its connection is gone";
  EXPECT_TRUE(svc.waitClosed(2, 5s));

  // The new run serves new clients.
  auto c2 = connect();
  auto s = c2->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "again"));
  EXPECT_EQ(std::string("\x00", 1) + "again", s->Read(6, 3s));
  EXPECT_EQ(2, count("[+] QUIC 隧道监听启动成功: 0.0.0.0:" + std::to_string(port_) + " (目标: 127.0.0.1:" +
                     std::to_string(svc.port()) + ")"));
}


// The engine's socket fails while Stop waits for the engine. Stop holds the
// manager's lock for that wait, so an engine that asked the manager anything
// under that lock would wait for Stop, and Stop for it, forever. Both must
// finish, and the failure of a run being stopped is not reported.
std::atomic<bool> faultEntered{false};
std::atomic<bool> faultReleased{false};

bool failOnceWhenReleased() {
  UdpPort::setReceiveFault(nullptr);
  faultEntered = true;
  while (!faultReleased) std::this_thread::sleep_for(1ms);
  return true;
}

TEST_F(TunnelTest, SocketFailureWhileStopWaitsForTheEngineEndsBoth) {
  start(freeTcpPort());
  faultEntered = false;
  faultReleased = false;
  UdpPort::setReceiveFault(failOnceWhenReleased);
  struct Reset {
    ~Reset() {
      UdpPort::setReceiveFault(nullptr);
      faultReleased = true;
    }
  } reset;
  // Any datagram wakes the read loop, which then sits in the fault.
  asio::io_context io;
  asio::ip::udp::socket poke(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  poke.send_to(asio::buffer("x", 1), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_));
  for (int i = 0; i < 500 && !faultEntered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(faultEntered) << "the read loop never woke";

  auto stopped = std::async(std::launch::async, [this] { tunnel_.Stop(); });
  // Stop takes the lock, posts its shutdown and waits; the fault lets go
  // once Stop is surely in that wait.
  std::this_thread::sleep_for(200ms);
  faultReleased = true;
  if (stopped.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Stop and the engine wait for each other";
    std::fflush(stdout);
    std::abort();  // neither thread can be freed: no clean end is possible
  }
  EXPECT_FALSE(tunnel_.IsRunning());
  EXPECT_EQ(0, count("[!] 接收 QUIC 连接异常"));
  EXPECT_EQ(1, count("[-] QUIC 隧道已停止监听并切断当前会话"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory is held back on purpose
#else
constexpr bool kSanitized = false;
#endif

TEST_F(TunnelTest, StopStartCyclesWithSessionsOpenGiveBackDescriptorsThreadsAndMemory) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  auto cycle = [&] {
    std::vector<std::unique_ptr<Forwarded>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<Forwarded>(lp));
      EXPECT_EQ("hello", open.back()->exchange("hello", 5));
    }
    tunnel_.Stop();
    EXPECT_TRUE(c->WaitClosed(5s));
    start(svc.port());
  };
  // Sessions of a stopped run wind down after Stop returns, and the local
  // service's side of each ends after that: count once all of it is over.
  int sessions = 0;
  auto settled = [&] {
    EXPECT_TRUE(waitActive(0));
    EXPECT_TRUE(svc.waitClosed(sessions, 10s));
    ProcessCounts last = processCounts(), now;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      now = processCounts();
      if (now.fds == last.fds && now.threads == last.threads) break;
      last = now;
    }
    return now;
  };
  cycle();  // one-off allocations of the first runs
  sessions += 3;
  const ProcessCounts before = settled();
  for (int i = 0; i < 30; ++i) cycle();
  sessions += 30 * 3;
  settled();

  ProcessCounts after = processCounts();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((after.fds > before.fds || after.threads > before.threads) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    after = processCounts();
  }
  EXPECT_EQ(before.fds, after.fds);
  EXPECT_EQ(before.threads, after.threads);
  // A run that kept anything (its engine, socket, certificate, sessions)
  // would hold well over 100 KiB each time.
  if (!kSanitized) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 2048) << before.rssKiB << " KiB -> " << after.rssKiB << " KiB";
  }
}

TEST_F(TunnelTest, StartAndStopErrors) {
  EXPECT_EQ(0, tunnel_.GetMetrics().sent + tunnel_.GetMetrics().recv + tunnel_.GetMetrics().active);
  tunnel_.Stop();  // stopped: nothing happens
  Config empty = config(3389, "");
  EXPECT_EQ(std::optional<std::string>("请先输入专属授权密钥"), tunnel_.Start(empty));
  EXPECT_FALSE(tunnel_.IsRunning());

  {
    // Another socket holds the port.
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), port_));
    Error err = tunnel_.Start(config(3389));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("监听端口 UDP " + std::to_string(port_) + " 失败: ")) << *err;
    EXPECT_TRUE(err->ends_with(" (若该端口已被其他程序占用，可更换为如 8443 或 28443)")) << *err;
    EXPECT_FALSE(tunnel_.IsRunning());
  }
  EXPECT_TRUE(lines().empty());

  start(3389);
  EXPECT_EQ(std::optional<std::string>("隧道已在运行中"), tunnel_.Start(config(3389)));
  EXPECT_TRUE(tunnel_.IsRunning());
  tunnel_.Stop();
  tunnel_.Stop();
  EXPECT_EQ(1, count("[-] QUIC 隧道已停止监听并切断当前会话"));
}

TEST_F(TunnelTest, EachRunPresentsANewCertificate) {
  start(3389);
  std::string first = connect()->ServerFingerprint();
  tunnel_.Stop();
  start(3389);
  auto c = connect();
  std::string second = c->ServerFingerprint();
  EXPECT_EQ(95u, first.size());
  EXPECT_NE(first, second);

  // Pinning the current certificate works.
  client::TunnelClient pinned;
  client::ClientOptions o;
  o.host = "::1";
  o.port = port_;
  o.key = kKey;
  o.pinSha256 = second;
  EXPECT_FALSE(pinned.Connect(o)) << "pinned over IPv6 loopback (dual-stack socket)";
}

}  // namespace
}  // namespace velorift
