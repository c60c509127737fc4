// One connection over a path that loses, rebinds or moves: small writes
// repeated over a lossy link, a stateless reset for a client of an earlier
// run, NAT rebinding, the client moving to a new socket or address.
#include <array>
#include <cstdlib>
#include <functional>
#include <future>
#include <unordered_set>

#include "tunnel_fixture.h"

namespace velorift {
namespace {

using namespace test;

// The client's side is on a port number free for TCP too, so a TcpForwarder
// can stand beside it.
class UdpRelay {
 public:
  explicit UdpRelay(uint16_t serverPort)
      : front_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), freeTunnelPort())),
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
  // Every datagram lost, both ways, as on a network that drops UDP.
  void block(bool on) { blocked_ = on; }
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
    if (blocked_) return false;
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
  std::atomic<bool> blocked_{false};
  Direction up_, down_;
  std::thread thread_;
};

// Plain TCP from a port to the tunnel's TCP port, both ways, so a client
// aimed at the relay's port number finds the TCP path behind it.
class TcpForwarder {
 public:
  // `onAccept` runs on each connection's arrival, before it is passed on.
  TcpForwarder(uint16_t listenPort, uint16_t serverPort, std::function<void()> onAccept = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), listenPort)),
        server_(asio::ip::address_v4::loopback(), serverPort),
        onAccept_(std::move(onAccept)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpForwarder() {
    io_.stop();
    thread_.join();
  }

 private:
  struct Pair {
    explicit Pair(asio::io_context& io) : a(io), b(io) {}
    tcp::socket a, b;
    std::array<char, 65536> ab{}, ba{};
  };
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec) return;
      if (onAccept_) onAccept_();
      auto p = std::make_shared<Pair>(io_);
      p->a = std::move(s);
      p->b.async_connect(server_, [p](const asio::error_code& e) {
        if (e) return;
        pump(p, p->a, p->b, p->ab);
        pump(p, p->b, p->a, p->ba);
      });
      accept();
    });
  }
  static void pump(const std::shared_ptr<Pair>& p, tcp::socket& from, tcp::socket& to, std::array<char, 65536>& buf) {
    from.async_read_some(asio::buffer(buf), [p, &from, &to, &buf](const asio::error_code& ec, size_t n) {
      if (ec) {
        asio::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(to, asio::buffer(buf, n), [p, &from, &to, &buf](const asio::error_code& e, size_t) {
        if (!e) pump(p, from, to, buf);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint server_;
  std::function<void()> onAccept_;
  std::thread thread_;
};

TEST_F(TunnelTest, ClientGoesOverTcpWhileUdpIsBlockedAndBackToQuicOnceItAnswers) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  UdpRelay relay(port_);
  relay.block(true);
  TcpForwarder forwarder(relay.port(), port_);
  auto c = std::make_unique<client::TunnelClient>();
  captureClientLines(*c);
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(c->Connect(o));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms) << "QUIC is given its wait first";
  EXPECT_TRUE(c->OnTcpPath());
  EXPECT_TRUE(c->Connected());
  {
    std::lock_guard<std::mutex> lock(logMu_);
    ASSERT_EQ(1u, clientLines_.size());
    EXPECT_NE(std::string::npos, clientLines_[0].find("seems blocked")) << clientLines_[0];
    EXPECT_NE(std::string::npos, clientLines_[0].find("TLS/TCP")) << clientLines_[0];
  }
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  Forwarded onTcp(lp);
  EXPECT_EQ("over tcp", onTcp.exchange("over tcp", 8));
  EXPECT_EQ(1, tunnel_.GetMetrics().activeTcp);

  relay.block(false);
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !back && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    back = !c->OnTcpPath();
  }
  ASSERT_TRUE(back) << "QUIC taken up again within 10 s of UDP's return";
  Forwarded onQuic(lp);
  EXPECT_EQ("over quic", onQuic.exchange("over quic", 9));
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(1, m.activeQuic);
  EXPECT_EQ(1, m.activeTcp) << "the running session stays where it is";
  EXPECT_EQ("still tcp", onTcp.exchange("still tcp", 9));
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_NE(clientLines_.end(), std::find_if(clientLines_.begin(), clientLines_.end(), [](const std::string& l) {
              return l.find("answers again") != std::string::npos;
            }));
}

// An outage: QUIC had answered, then the link went silent, and it comes
// back just as the TCP probe gets through (the forwarder opens the UDP gate
// on its first connection). The attempt under way has lost its Initials and
// would send the next one seconds later, so the client tries QUIC afresh
// before the sessions settle on TCP, and says nothing of UDP being blocked.
TEST_F(TunnelTest, AfterAnOutageQuicIsTriedAfreshBeforeTheSessionsSettleOnTcp) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  UdpRelay relay(port_);
  TcpForwarder forwarder(relay.port(), port_, [&relay] { relay.block(false); });
  auto c = std::make_unique<client::TunnelClient>();
  captureClientLines(*c);
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  ASSERT_FALSE(c->Connect(o));
  ASSERT_FALSE(c->OnTcpPath());
  relay.block(true);
  Error err = c->Reconnect();
  ASSERT_FALSE(err) << *err;
  EXPECT_FALSE(c->OnTcpPath());
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  Forwarded session(lp);
  EXPECT_EQ("over quic", session.exchange("over quic", 9));
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(1, m.activeQuic);
  EXPECT_EQ(0, m.activeTcp);
  std::lock_guard<std::mutex> lock(logMu_);
  for (const auto& l : clientLines_) EXPECT_EQ(std::string::npos, l.find("seems blocked")) << l;
}

TEST_F(TunnelTest, ClientTakesTheTcpPathAtOnceWhenIcmpSaysTheUdpPortIsClosed) {
  if (!platform::udpReportsPeerUnreachable()) GTEST_SKIP() << "this platform's client sockets ignore ICMP reports";
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  // Nothing on the UDP side of this port number: loopback answers ICMP.
  const uint16_t front = freeTunnelPort();
  TcpForwarder forwarder(front, port_);
  auto c = std::make_unique<client::TunnelClient>();
  captureClientLines(*c);
  client::ClientOptions o = clientOptions();
  o.port = front;
  o.udpWait = 60s;  // only the ICMP report can move it to TCP in time
  ASSERT_FALSE(c->Connect(o));
  EXPECT_TRUE(c->OnTcpPath());
  std::lock_guard<std::mutex> lock(logMu_);
  ASSERT_FALSE(clientLines_.empty());
  EXPECT_NE(std::string::npos, clientLines_[0].find("(ICMP: port unreachable)")) << clientLines_[0];
}

TEST_F(TunnelTest, ClientOnTheTcpPathRefusesAServerThatDoesNotProveTheKey) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  UdpRelay relay(port_);
  relay.block(true);
  TcpForwarder forwarder(relay.port(), port_);
  client::TunnelClient c;
  client::ClientOptions o = clientOptions("not-the-key");
  o.port = relay.port();
  Error err = c.Connect(o);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err->find(tls::kNotProvenText)) << *err;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, lines().size()) << "the server saw no session: " << lines().back();
}

// Small writes go out twice (on by default; set here so the test holds
// whatever the default becomes): across a relay that loses every seventh datagram each
// way, interactive exchanges and a bulk transfer on the same connection stay
// byte-exact, and the relay sees copies both ways.
TEST_F(TunnelTest, SmallWritesRepeatedOverALossyRelayStayByteExact) {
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
    // The bulk data went out once each way and lost one datagram in seven:
    // both ends now send a small write four times.
    const std::string four = "small writes sent 4x";
    EXPECT_NE(std::string::npos, c.EngineState().detail.find(four)) << c.EngineState().detail;
    EXPECT_NE(std::string::npos, tunnel_.EngineState().value_or(EngineSnapshot{}).detail.find(four));
    for (int i = 0; i < 20; ++i) {
      const std::string msg = randomBytes(64, static_cast<unsigned>(1000 + i));
      ASSERT_EQ(msg, interactive.exchange(msg, msg.size())) << "exchange after bulk " << i;
    }
  }
  EXPECT_GT(relay.repeatedFromClient(), 0);
  EXPECT_GT(relay.repeatedFromServer(), 0);
  EXPECT_TRUE(waitCount(kSessionEnd, 2));
}

// The figure after `label` in an engine state report (0 when absent).
uint64_t figureAfter(const std::string& detail, const std::string& label) {
  const size_t at = detail.find(label);
  return at == std::string::npos ? 0 : std::strtoull(detail.c_str() + at + label.size(), nullptr, 10);
}

// Writes too large for copies (screen updates) get parity on a lossy path:
// across a relay that loses every seventh datagram each way the receiving
// side rebuilds lost datagrams from it, and every exchange stays byte-exact.
TEST_F(TunnelTest, ParityRebuildsLostDatagramsOfLargerWritesOverALossyRelay) {
  EngineSettings es;
  es.redundancyMs = 5;
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port(), kKey, es);
  UdpRelay relay(port_);
  client::TunnelClient c;
  client::ClientOptions o = clientOptions();
  o.port = relay.port();
  o.engine = es;
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));
  {
    Forwarded updates(lp);
    std::mt19937 rng(5);
    // On a clean path nothing is protected.
    for (int i = 0; i < 10; ++i) {
      const std::string msg = randomBytes(6000 + rng() % 24000, static_cast<unsigned>(100 + i));
      ASSERT_TRUE(msg == updates.exchange(msg, msg.size())) << "clean update " << i;
    }
    EXPECT_NE(std::string::npos, c.EngineState().detail.find("parity sent 0 ")) << c.EngineState().detail;
    relay.dropEvery(7);
    // A bulk transfer shows the loss, then updates of 6-30 KB, one at a time.
    const std::string data = randomBytes(512 * 1024, 21);
    ASSERT_TRUE(updates.exchange(data, data.size()) == data);
    for (int i = 0; i < 60; ++i) {
      const std::string msg = randomBytes(6000 + rng() % 24000, static_cast<unsigned>(i));
      ASSERT_TRUE(msg == updates.exchange(msg, msg.size())) << "update " << i;
    }
  }
  const std::string server = tunnel_.EngineState().value_or(EngineSnapshot{}).detail;
  const std::string client = c.EngineState().detail;
  EXPECT_GT(figureAfter(server, "parity sent "), 0u) << server;
  EXPECT_GT(figureAfter(client, "parity sent "), 0u) << client;
  EXPECT_GT(figureAfter(server, "rebuilt "), 0u) << server;
  EXPECT_GT(figureAfter(client, "rebuilt "), 0u) << client;
  EXPECT_TRUE(waitCount(kSessionEnd, 1));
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

// ---- The TCP path: TLS over TCP on the tunnel's port number ----

const std::string kTcpStartLine = "[+] TLS/TCP 备用通道监听启动成功: 0.0.0.0:";

// Reads from a plain TCP socket until its end or `limit`; returns whether
// the end came, and how long it took.
bool readsToEnd(tcp::socket& s, asio::io_context& io, std::chrono::milliseconds limit,
                std::chrono::steady_clock::duration* took = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  std::array<char, 4096> buf;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](const asio::error_code& ec, size_t) {
      if (ec) {
        ended = ec != asio::error::operation_aborted;
        return;
      }
      next();
    });
  };
  next();
  io.restart();
  io.run_for(limit);
  if (!ended) {
    s.cancel();
    io.restart();
    io.run();
  }
  if (took) *took = std::chrono::steady_clock::now() - t0;
  return ended;
}

TEST_F(TunnelTest, TcpPathRelaysByteExactAndCountsItsSessionsApart) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  EXPECT_EQ(1, count(kTcpStartLine + std::to_string(port_) + " "));
  auto c = connect();
  auto quicSession = c->OpenRawStream();
  ASSERT_TRUE(quicSession->Write(buildPreamble(kKey)));
  ASSERT_TRUE(waitActive(1));

  TcpPath tcpPath(port_);
  auto s = tcpPath.open();
  ASSERT_TRUE(s);
  const std::string payload = randomBytes(3 * 1024 * 1024 + 17, 21);
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + payload.substr(0, 1000)));
  ASSERT_EQ(1001u, s->Read(1001, 5s).size());
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(2, m.active);
  EXPECT_EQ(1, m.activeQuic);
  EXPECT_EQ(1, m.activeTcp);
  // Larger than every buffer on the way: back-pressure both ways.
  ASSERT_TRUE(s->Write(payload.substr(1000)));
  std::string got = s->Read(1 + payload.size(), 20s);
  ASSERT_EQ(1 + payload.size(), got.size());
  EXPECT_EQ('\x00', got[0]);
  EXPECT_TRUE(got.substr(1) == payload) << "byte-exact both ways";
  // The session table names each session's path; TCP keeps its round trip
  // to itself.
  auto rows = tunnel_.Sessions();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("quic", rows[0].path);
  EXPECT_EQ("tcp", rows[1].path);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), rows[1].bytesToClient);
  EXPECT_EQ(0, rows[1].rttMs);
  EXPECT_EQ(-1, rows[1].lossPercent);

  // The client's close_notify ends the whole session, as a FIN does.
  s->Finish();
  EXPECT_TRUE(s->WaitEnd(5s));
  EXPECT_FALSE(s->Aborted()) << "ended by the server's close_notify";
  ASSERT_TRUE(waitActive(1));
  m = tunnel_.GetMetrics();
  EXPECT_EQ(1, m.activeQuic);
  EXPECT_EQ(0, m.activeTcp);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), m.recv);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), m.sent);
  EXPECT_EQ(2, count(kSessionStart));
  EXPECT_EQ(1, count(kSessionEnd));
}

TEST_F(TunnelTest, TcpPathHandshakeProvesTheKeyAndOffersOnlyOurProtocol) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  std::string why;
  EXPECT_FALSE(TcpPath(port_, "not-the-key").open(&why));
  EXPECT_NE(std::string::npos, why.find("did not prove that it knows the access key")) << why;
  EXPECT_FALSE(TcpPath(port_, kKey, "h3").open(&why));
  EXPECT_FALSE(why.empty());
  TcpPath good(port_);
  EXPECT_TRUE(good.open(&why)) << why;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, lines().size()) << "handshake refusals log nothing";
}

TEST_F(TunnelTest, TcpPathBoundsHandshakesGarbageAndIdleConnections) {
  LocalService svc(LocalService::Mode::Echo);
  EngineSettings es;
  es.handshakeTimeoutMs = 1000;
  start(svc.port(), kKey, es);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port_);
  asio::io_context io;
  {
    // Nothing sent: closed at the handshake limit.
    tcp::socket silent(io);
    silent.connect(to);
    std::chrono::steady_clock::duration took{};
    EXPECT_TRUE(readsToEnd(silent, io, 5s, &took));
    EXPECT_GE(took, 900ms);
  }
  {
    // Garbage: closed as soon as TLS sees it.
    tcp::socket junk(io);
    junk.connect(to);
    asio::write(junk, asio::buffer(randomBytes(3000, 5)));
    std::chrono::steady_clock::duration took{};
    EXPECT_TRUE(readsToEnd(junk, io, 5s, &took));
    EXPECT_LT(took, 900ms);
  }
  // A flood of idle connections holds at most the handshake cap, and each
  // only until the handshake limit.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 400; ++i) {
    auto sock = std::make_unique<tcp::socket>(io);
    asio::error_code ec;
    sock->connect(to, ec);
    if (!ec) idle.push_back(std::move(sock));
  }
  auto snap = tunnel_.EngineState();
  ASSERT_TRUE(snap);
  EXPECT_LE(snap->tcpHandshakes, TcpListener::kMaxHandshakes);
  EXPECT_LE(snap->tcpConnections, TcpListener::kMaxHandshakes);
  // Every one is closed by the server: those past the cap at once, the rest
  // at their handshake limit. How fast the server takes them from the
  // backlog depends on the machine (under wine and load: seconds), so this
  // waits while connections keep closing and fails when none has for three
  // handshake limits: one held open past its limit.
  size_t open = idle.size();
  auto stalledAt = std::chrono::steady_clock::now() + 3s;
  while (open > 0 && std::chrono::steady_clock::now() < stalledAt) {
    std::this_thread::sleep_for(50ms);
    size_t before = open;
    for (auto& sock : idle) {
      if (!sock) continue;
      asio::error_code ec;
      sock->non_blocking(true, ec);
      char byte;
      sock->read_some(asio::buffer(&byte, 1), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        sock.reset();
        --open;
      }
    }
    if (open != before) stalledAt = std::chrono::steady_clock::now() + 3s;
  }
  EXPECT_EQ(0u, open) << "every idle connection closed by the server";
  bool drained = false;
  for (auto until = std::chrono::steady_clock::now() + 2s; !drained && std::chrono::steady_clock::now() < until;) {
    snap = tunnel_.EngineState();
    drained = snap && snap->tcpConnections == 0 && snap->tcpHandshakes == 0;
    if (!drained) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(drained) << "the server holds nothing for them";
  // A real client gets through once the flood has timed out.
  TcpPath tcpPath(port_);
  auto s = tcpPath.open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "ok"));
  EXPECT_EQ(std::string("\x00", 1) + "ok", s->Read(3, 3s));
  EXPECT_EQ(2, count("[+] ")) << "nothing logged for the bad connections";
  EXPECT_EQ(0, count("[!] "));
}

TEST_F(TunnelTest, TcpPortTakenLeavesTheTunnelOnUdpWithOneLine) {
  LocalService svc(LocalService::Mode::Echo);
  TcpPortHolder holder(port_);
  start(svc.port());
  const std::string prefix = "[!] 监听 TCP " + std::to_string(port_) + " 失败: ";
  ASSERT_EQ(1, count(prefix));
  auto l = lines();
  EXPECT_EQ(2u, l.size());
  EXPECT_TRUE(l[1].ends_with("，隧道仅在 UDP " + std::to_string(port_) + " 上运行 (封锁 UDP 的网络将无法连接)")) << l[1];
  EXPECT_EQ(0, count(kTcpStartLine));
  auto c = connect();
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "udp"));
  EXPECT_EQ(std::string("\x00", 1) + "udp", s->Read(4, 3s));
}

TEST_F(TunnelTest, StopEndsTcpSessionsAndFreesTheTcpPortForAnImmediateStart) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  TcpPath tcpPath(port_);
  auto s = tcpPath.open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write(buildPreamble(kKey)));
  ASSERT_TRUE(waitActive(1));
  tunnel_.Stop();
  ASSERT_FALSE(tunnel_.Start(config(svc.port())));
  EXPECT_TRUE(s->WaitEnd(5s));
  ASSERT_TRUE(waitActive(0));
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  EXPECT_EQ(2, count(kTcpStartLine)) << "the TCP port was free again at once";
  EXPECT_TRUE(svc.waitClosed(1, 5s));
  auto again = tcpPath.open();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write(buildPreamble(kKey) + "again"));
  EXPECT_EQ(std::string("\x00", 1) + "again", again->Read(6, 3s));
}


}  // namespace
}  // namespace velorift
