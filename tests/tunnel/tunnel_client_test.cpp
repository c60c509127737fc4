// The client library: a lost connection replaced on demand, sessions ended
// with the client, and its host:port argument.
#include "tunnel_fixture.h"

namespace velorift {
namespace {

using namespace test;

// ---- The client replaces a lost connection on demand ----

TEST_F(TunnelTest, ClientReconnectsAfterTheTunnelRestarts) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  client::TunnelClient c;
  std::vector<std::string> printed;  // fingerprints, in the order of the handshakes
  c.SetConnectedHandler([&](const std::string& fp) {
    std::lock_guard<std::mutex> lock(logMu_);
    printed.push_back(fp);
  });
  captureClientLines(c);
  client::ClientOptions o = clientOptions();
  o.connectTimeout = 1500ms;
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));
  const std::string first = c.ServerFingerprint();

  Forwarded open(lp);
  EXPECT_EQ("before", open.exchange("before", 6));

  // The server goes away: the session of the lost connection ends, the
  // client keeps listening.
  tunnel_.Stop();
  ASSERT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ("", open.exchange("", 1)) << "the local connection of the lost session is closed";

  // Nothing answers now: the new local connection is closed with one line.
  {
    Forwarded f(lp);
    EXPECT_EQ("", f.exchange("lost", 4));
  }
  {
    std::lock_guard<std::mutex> lock(logMu_);
    EXPECT_EQ(1, std::count_if(clientLines_.begin(), clientLines_.end(),
                               [](const std::string& l) { return l.starts_with("cannot connect to "); }));
    EXPECT_EQ(1, std::count_if(clientLines_.begin(), clientLines_.end(),
                               [](const std::string& l) { return l.starts_with("connection to server lost: "); }));
  }

  // A new run: the next local connections share one fresh handshake.
  start(svc.port());
  std::vector<std::thread> sessions;
  std::atomic<int> whole{0};
  for (int i = 0; i < 5; ++i) {
    sessions.emplace_back([&, i] {
      const std::string data = randomBytes(200000, 40 + i);
      Forwarded f(lp);
      if (f.exchange(data, data.size()) == data) ++whole;
    });
  }
  for (auto& t : sessions) t.join();
  EXPECT_EQ(5, whole.load());
  EXPECT_EQ(2, c.Handshakes());
  EXPECT_NE(first, c.ServerFingerprint());
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_EQ((std::vector<std::string>{first, c.ServerFingerprint()}), printed);
}

// Closing the client with sessions in the middle of their relay: their
// local connections end at once, and the sessions go with the client (the
// sanitizer build reports anything left behind).
TEST_F(TunnelTest, ClientClosedWithSessionsOpenEndsTheirLocalConnections) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = std::make_unique<client::TunnelClient>();
  ASSERT_FALSE(c->Connect(clientOptions()));
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  std::vector<std::unique_ptr<Forwarded>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Forwarded>(lp));
    ASSERT_EQ("up", open.back()->exchange("up", 2));
  }
  c.reset();
  for (auto& f : open) EXPECT_EQ("", f->exchange("", 1)) << "the local connection is closed";
}

// A UDP relay between client and server that can swallow the server's
// packets, so a CONNECTION_CLOSE can be lost on purpose, and can rebind
// like a NAT: the client's packets then reach the server from a new port
// and the old one is gone for good. It can also drop every n-th datagram
// each way, and counts datagrams it has seen before (sent twice).

TEST(ClientAddress, ParsesHostAndPort) {
  std::string host, err;
  uint16_t port = 0;
  EXPECT_TRUE(client::parseHostPort("127.0.0.1:443", host, port, err));
  EXPECT_EQ("127.0.0.1", host);
  EXPECT_EQ(443, port);
  EXPECT_TRUE(client::parseHostPort("[::1]:8443", host, port, err));
  EXPECT_EQ("::1", host);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":443", "host:0", "host:65536", "::1:443", "h:12a"}) {
    EXPECT_FALSE(client::parseHostPort(bad, host, port, err)) << bad;
  }
}

}  // namespace
}  // namespace velorift
