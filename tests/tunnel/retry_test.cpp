// Address validation with a Retry, seen from the wire: hand-written client
// Initials (support/initial_probe.h) against a real TunnelManager on loopback.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/initial_probe.h"
#include "tunnel/engine_settings.h"
#include "tunnel/quic_connection.h"
#include "tunnel/tunnel_manager.h"

namespace velorift {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::InitialProbe;

class RetryTest : public ::testing::Test {
 protected:
  void TearDown() override { tunnel_.Stop(); }

  void start(size_t threshold, uint64_t tokenLifetimeMs = 10000) {
    EngineSettings es;
    es.retryThreshold = threshold;
    es.retryTokenLifetimeMs = tokenLifetimeMs;
    Config cfg;
    cfg.AuthKey = "retry-test-key";
    cfg.TunnelPort = freePort();
    cfg.TargetPort = 9;  // no session gets that far
    server_ = udp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(cfg.TunnelPort));
    ASSERT_FALSE(tunnel_.Start(cfg, es));
    Error err;
    ctx_ = tls::makeClientContext({"", deriveProofKey(cfg.AuthKey), false}, err);
    ASSERT_TRUE(ctx_) << *err;
  }

  // A socket of its own: a client address of its own.
  std::unique_ptr<udp::socket> socket() {
    auto s = std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s->non_blocking(true);
    return s;
  }

  // Sends `d` and returns the server's first answer to this socket, empty
  // when none comes.
  std::vector<uint8_t> exchange(udp::socket& s, const std::vector<uint8_t>& d) {
    s.send_to(asio::buffer(d), server_);
    std::vector<uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code ec;
      udp::endpoint from;
      size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        buf.resize(n);
        return buf;
      }
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }

  EngineSnapshot state() {
    auto s = tunnel_.EngineState();
    EXPECT_TRUE(s);
    return s ? *s : EngineSnapshot{};
  }

  static int freePort() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
  }

  asio::io_context io_;
  udp::endpoint server_;
  std::shared_ptr<tls::ClientContext> ctx_;
  TunnelManager tunnel_;
};

// What the client's second Initial carries after a Retry, and whether the
// server takes it. Refused tokens get CONNECTION_CLOSE with INVALID_TOKEN.
struct TokenCase {
  const char* what;
  uint64_t lifetimeMs;
  std::chrono::milliseconds waitBeforeUse;
  bool flipByte;      // a forged token: one byte of the sealed part changed
  bool otherAddress;  // sent from another socket than the one the Retry went to
  bool otherDcid;     // to another connection ID than the Retry gave
  bool taken;
};

TEST_F(RetryTest, RetryTokensAreTakenOnlyAsIssued) {
  const TokenCase cases[] = {
      {"as issued", 10000, 0ms, false, false, false, true},
      {"forged", 10000, 0ms, true, false, false, false},
      {"expired", 1, 20ms, false, false, false, false},
      {"from another address", 10000, 0ms, false, true, false, false},
      {"to another connection ID", 10000, 0ms, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(0, c.lifetimeMs);
    auto a = socket(), b = socket();
    InitialProbe first(ctx_);
    ASSERT_TRUE(first.ok());
    const auto answer = exchange(*a, first.firstDatagram());
    test::RetryFields retry;
    ASSERT_TRUE(test::decodeRetry(answer.data(), answer.size(), retry)) << "threshold 0: a Retry, not a handshake";
    EXPECT_LT(answer.size(), 1200u / 3) << "a Retry is much smaller than the Initial that caused it";
    if (c.flipByte) retry.token[retry.token.size() / 2] ^= 0x01;
    if (c.otherDcid) retry.scid[0] ^= 0xFF;
    std::this_thread::sleep_for(c.waitBeforeUse);
    InitialProbe second(ctx_, retry.scid, retry.token);
    ASSERT_TRUE(second.ok());
    const auto reply = exchange(c.otherAddress ? *b : *a, second.firstDatagram());
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(NGTCP2_PKT_INITIAL, test::packetType(reply.data(), reply.size()));
    const EngineSnapshot s = state();
    if (c.taken) {
      EXPECT_EQ(1u, s.connections);
      EXPECT_EQ(0u, s.tokensRefused);
    } else {
      EXPECT_EQ(0u, s.connections) << "no state for a refused token";
      EXPECT_EQ(1u, s.tokensRefused);
      EXPECT_LT(reply.size(), 1200u / 3);
      EXPECT_EQ(NGTCP2_ERR_DRAINING, second.read(reply.data(), reply.size()));
      EXPECT_EQ(NGTCP2_INVALID_TOKEN, second.closeErrorCode());
    }
    EXPECT_EQ(1u, s.retriesSent);
    tunnel_.Stop();
  }
}

// Up to the threshold new clients get a handshake at once; past it, while
// those are still half-open, a Retry.
TEST_F(RetryTest, HalfOpenConnectionsPastTheThresholdGetARetry) {
  constexpr size_t kThreshold = 3;
  start(kThreshold);
  std::vector<std::unique_ptr<udp::socket>> held;
  for (size_t i = 0; i < kThreshold + 2; ++i) {
    SCOPED_TRACE(i);
    held.push_back(socket());
    InitialProbe probe(ctx_);
    ASSERT_TRUE(probe.ok());
    const auto answer = exchange(*held.back(), probe.firstDatagram());
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(i < kThreshold ? NGTCP2_PKT_INITIAL : NGTCP2_PKT_RETRY, test::packetType(answer.data(), answer.size()));
  }
  const EngineSnapshot s = state();
  EXPECT_EQ(kThreshold, s.halfOpen);
  EXPECT_EQ(2u, s.retriesSent);
  EXPECT_EQ(0u, s.tokensRefused);
}

}  // namespace
}  // namespace velorift
