// One connection over a path that loses, rebinds or moves: small writes
// sent twice over a lossy link, a stateless reset for a client of an earlier
// run, NAT rebinding, the client moving to a new socket or address.
#include <array>
#include <cstdlib>
#include <future>
#include <unordered_set>

#include "tunnel_fixture.h"

namespace velorift {
namespace {

using namespace test;

class UdpRelay {
 public:
  explicit UdpRelay(uint16_t serverPort)
      : front_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        back_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(asio::ip::address_v4::loopback(), serverPort) {
    fromClient();
    fromServer();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return front_.local_endpoint().port(); }
  void swallowServerPackets(bool on) { swallow_ = on; }
  // Moves the server side to a new socket (a new source port); returns the
  // new port once the old socket is closed.
  uint16_t rebind() {
    std::promise<uint16_t> done;
    asio::post(io_, [&] {
      asio::error_code ignored;
      back_.close(ignored);
      back_.open(asio::ip::udp::v4());
      back_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      ++generation_;
      sinceRebind_ = 0;
      fromServer();
      done.set_value(back_.local_endpoint().port());
    });
    return done.get_future().get();
  }
  // Packets the server sent to the current back socket.
  int serverPacketsSinceRebind() const { return sinceRebind_; }
  // From now on every n-th datagram each way is lost (0: none).
  void dropEvery(int n) { dropEvery_ = n; }
  // Datagrams that were the same bytes as an earlier one, each way.
  int repeatedFromClient() const { return up_.repeated; }
  int repeatedFromServer() const { return down_.repeated; }

 private:
  struct Direction {
    std::unordered_set<std::string> seen;  // relay thread
    int count = 0;                         // relay thread
    std::atomic<int> repeated{0};
  };
  // Counts the datagram; false when it is to be lost.
  bool pass(Direction& d, const char* data, size_t n) {
    if (!d.seen.insert(std::string(data, n)).second) ++d.repeated;
    const int every = dropEvery_;
    return every == 0 || ++d.count % every != 0;
  }
  void fromClient() {
    front_.async_receive_from(asio::buffer(upBuf_), client_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      asio::error_code ignored;
      if (pass(up_, upBuf_.data(), n)) back_.send_to(asio::buffer(upBuf_, n), server_, 0, ignored);
      fromClient();
    });
  }
  void fromServer() {
    back_.async_receive(asio::buffer(downBuf_), [this, gen = generation_](const asio::error_code& ec, size_t n) {
      if (ec || gen != generation_) return;  // gen: a socket closed by rebind
      ++sinceRebind_;
      asio::error_code ignored;
      if (!swallow_ && pass(down_, downBuf_.data(), n)) front_.send_to(asio::buffer(downBuf_, n), client_, 0, ignored);
      fromServer();
    });
  }

  asio::io_context io_;
  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint server_, client_;
  std::array<char, 65536> upBuf_{}, downBuf_{};
  std::atomic<bool> swallow_{false};
  int generation_ = 0;  // relay thread
  std::atomic<int> sinceRebind_{0};
  std::atomic<int> dropEvery_{0};
  Direction up_, down_;
  std::thread thread_;
};

// Small writes go out twice (on by default; set here so the test holds
// whatever the default becomes): across a relay that loses every seventh datagram each
// way, interactive exchanges and a bulk transfer on the same connection stay
// byte-exact, and the relay sees copies both ways.
TEST_F(TunnelTest, SmallWritesSentTwiceOverALossyRelayStayByteExact) {
  EngineSettings es;
  es.redundancyMs = 5;
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port(), kKey, es);
  UdpRelay relay(port_);
  client::TunnelClient c;
  captureClientLines(c);
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  o.engine = es;
  ASSERT_FALSE(c.Connect(o));
  relay.dropEvery(7);
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));
  {
    Forwarded interactive(lp);
    std::mt19937 rng(3);
    for (int i = 0; i < 150; ++i) {
      const std::string msg = randomBytes(1 + rng() % 300, static_cast<unsigned>(i));
      ASSERT_EQ(msg, interactive.exchange(msg, msg.size())) << "exchange " << i;
    }
    // Bulk beside it, then small exchanges again on the same connection.
    Forwarded bulk(lp);
    const std::string data = randomBytes(2 * 1024 * 1024, 12);
    const std::string back = bulk.exchange(data, data.size());
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    for (int i = 0; i < 20; ++i) {
      const std::string msg = randomBytes(64, static_cast<unsigned>(1000 + i));
      ASSERT_EQ(msg, interactive.exchange(msg, msg.size())) << "exchange after bulk " << i;
    }
  }
  EXPECT_GT(relay.repeatedFromClient(), 0);
  EXPECT_GT(relay.repeatedFromServer(), 0);
  EXPECT_TRUE(waitCount(kSessionEnd, 2));
}

TEST_F(TunnelTest, ClientOfAnEarlierRunLearnsAtOnceThatItsConnectionIsGone) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  UdpRelay relay(port_);
  client::TunnelClient c;
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  ASSERT_FALSE(c.Connect(o));
  auto s = c.OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "x"));
  ASSERT_EQ(2u, s->Read(2, 3s).size());

  // The stop's CONNECTION_CLOSE never arrives; a new run has the port.
  relay.swallowServerPackets(true);
  tunnel_.Stop();
  start(svc.port());
  relay.swallowServerPackets(false);

  // The client's next packet reaches the new run, which answers with a
  // stateless reset instead of leaving the client to its 45 s idle timeout.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->Write("y"));
  ASSERT_TRUE(c.WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(s->WaitEnd(1s));
  std::string why;
  EXPECT_FALSE(c.Connected(&why));
  EXPECT_EQ("closed by the server", why);
}

// A NAT rebinding: halfway through a relay the client's packets start to
// reach the server from a new port, and the old port is gone. The server
// validates the new path and answers there; the session goes on byte-exact
// on the same connection, and so does a later one after an idle rebinding.
TEST_F(TunnelTest, NatRebindingKeepsTheConnectionAndItsSessions) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  UdpRelay relay(port_);
  client::TunnelClient c;
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));

  const std::string data = randomBytes(8 * 1024 * 1024, 21);
  std::thread rebinder([&] {
    // Mid-transfer: bytes in flight both ways when the path changes.
    if (svc.waitReceived(data.size() / 2, 20s)) relay.rebind();
  });
  std::string back;
  {
    Forwarded f(lp);
    back = f.exchange(data, data.size());
  }
  rebinder.join();
  ASSERT_EQ(data.size(), back.size());
  EXPECT_TRUE(back == data);
  EXPECT_GT(relay.serverPacketsSinceRebind(), 0) << "the server never answered on the new path";

  // Idle, then a new source port again: the next session's first packets
  // come from it.
  relay.rebind();
  {
    Forwarded f(lp);
    const std::string small = randomBytes(100 * 1024, 22);
    EXPECT_TRUE(f.exchange(small, small.size()) == small);
  }
  EXPECT_GT(relay.serverPacketsSinceRebind(), 0);

  ASSERT_TRUE(waitCount(kSessionEnd, 2));
  EXPECT_EQ(2, count(kSessionStart));
  EXPECT_EQ(1, c.Handshakes());
  EXPECT_TRUE(c.Connected());
  auto state = tunnel_.EngineState();
  ASSERT_TRUE(state);
  EXPECT_EQ(1u, state->connections) << state->detail;
}

// The client's own address changes (Wi-Fi to wired): mid-transfer it moves
// its connection to a new socket and closes the old one. Same connection,
// the session goes on byte-exact, and a later session works from there.
TEST_F(TunnelTest, ClientMovesItsConnectionToANewSocketMidSession) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));

  const std::string data = randomBytes(8 * 1024 * 1024, 23);
  Error moved = std::string("not tried");
  std::thread mover([&] {
    if (svc.waitReceived(data.size() / 2, 20s)) moved = c->Migrate();
  });
  std::string back;
  {
    Forwarded f(lp);
    back = f.exchange(data, data.size());
  }
  mover.join();
  EXPECT_FALSE(moved) << *moved;
  ASSERT_EQ(data.size(), back.size());
  EXPECT_TRUE(back == data);

  // Moved again while idle; the next session starts from the new socket.
  ASSERT_FALSE(c->Migrate());
  {
    Forwarded f(lp);
    const std::string small = randomBytes(100 * 1024, 24);
    EXPECT_TRUE(f.exchange(small, small.size()) == small);
  }

  ASSERT_TRUE(waitCount(kSessionEnd, 2));
  EXPECT_EQ(2, count(kSessionStart));
  EXPECT_EQ(1, c->Handshakes());
  EXPECT_TRUE(c->Connected());
  auto state = tunnel_.EngineState();
  ASSERT_TRUE(state);
  EXPECT_EQ(1u, state->connections) << state->detail;
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_EQ(2, std::count_if(clientLines_.begin(), clientLines_.end(), [](const std::string& l) {
              return l.starts_with("connection moved to local address 127.0.0.1:");
            }));
}

// Wi-Fi to wired for real: the client reaches the server from 10.66.0.2
// ("Wi-Fi"); mid-transfer the route moves to 10.66.0.3 ("wired") and the
// old address goes away, so the client's sends fail with no route. It moves
// its connection to a new socket on its own and the session goes on. Adds
// and removes addresses, so it runs only in a network namespace of its own
// (ctest's tunnel_network_change starts it under `unshare -rn`).
TEST_F(TunnelTest, ClientCarriesOnWhenItsAddressGoesAway) {
  if (!std::getenv("VELORIFT_OWN_NETNS")) GTEST_SKIP() << "needs its own network namespace (ctest tunnel_network_change)";
  auto ip = [](const std::string& args) { return std::system(("ip " + args).c_str()) == 0; };
  ASSERT_TRUE(ip("link set lo up") && ip("addr add 10.66.0.2/32 dev lo") && ip("addr add 10.66.0.3/32 dev lo") &&
              ip("route add local 127.0.0.3 dev lo src 10.66.0.2 table local"));
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  client::TunnelClient c;
  captureClientLines(c);
  client::ClientOptions o = clientOptions();
  o.host = "127.0.0.3";
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));

  const std::string data = randomBytes(8 * 1024 * 1024, 25);
  bool switched = false;
  std::thread network([&] {
    if (!svc.waitReceived(data.size() / 2, 20s)) return;
    switched = ip("route replace local 127.0.0.3 dev lo src 10.66.0.3 table local") &&
               ip("addr del 10.66.0.2/32 dev lo");
  });
  std::string back;
  {
    Forwarded f(lp);
    back = f.exchange(data, data.size());
  }
  network.join();
  EXPECT_TRUE(switched);
  ASSERT_EQ(data.size(), back.size());
  EXPECT_TRUE(back == data);

  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  EXPECT_EQ(1, c.Handshakes());
  EXPECT_TRUE(c.Connected());
  auto state = tunnel_.EngineState();
  ASSERT_TRUE(state);
  EXPECT_EQ(1u, state->connections) << state->detail;
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_EQ(1, std::count_if(clientLines_.begin(), clientLines_.end(), [](const std::string& l) {
              return l.starts_with("connection moved to local address 10.66.0.3:");
            }));
}

}  // namespace
}  // namespace velorift
