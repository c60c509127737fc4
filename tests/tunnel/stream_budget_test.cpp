// Streams and credit: more sessions than one connection's stream budget,
// every slot given back, and nothing held when sessions end early.
#include <functional>
#include <utility>

#include "tunnel_fixture.h"
#include "support/process_probe.h"

namespace velorift {
namespace {

using namespace test;

// ---- More sessions than one connection's stream budget ----

// Each of `n` local connections through the client sends its own `size`
// bytes and reads them back; all stay open until every one is done (or the
// deadline), so they are concurrent. Returns how many came back byte-exact.
int concurrentEchoes(uint16_t clientPort, int n, size_t size, std::chrono::seconds deadline) {
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    std::string out, in;
  };
  asio::io_context io;
  std::vector<std::unique_ptr<Conn>> conns;
  int whole = 0, finished = 0;
  asio::steady_timer timer(io, deadline);
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<Conn>(io));
    Conn& c = *conns.back();
    c.out = randomBytes(size, 1000 + i);
    c.in.resize(size);
    c.sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), clientPort), [&](const asio::error_code& ec) {
      if (ec) {
        if (++finished == n) timer.cancel();
        return;
      }
      asio::async_write(c.sock, asio::buffer(c.out), [](const asio::error_code&, size_t) {});
      asio::async_read(c.sock, asio::buffer(c.in), [&](const asio::error_code& rec, size_t) {
        if (!rec && c.in == c.out) ++whole;
        if (++finished == n) timer.cancel();
      });
    });
  }
  timer.async_wait([&](const asio::error_code&) {
    for (auto& c : conns) {
      asio::error_code ignored;
      c->sock.close(ignored);
    }
  });
  io.run();
  return whole;
}

// Waits until both engines hold no stream and no credit, the client is
// back to `clientConnections` connections and its current one has its whole
// stream budget (256) back; returns the final snapshots.
std::pair<EngineSnapshot, EngineSnapshot> settle(TunnelManager& tunnel, client::TunnelClient& c,
                                                 size_t clientConnections, std::chrono::seconds limit) {
  EngineSnapshot server, client;
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::this_thread::sleep_for(20ms);
    server = tunnel.EngineState().value_or(EngineSnapshot{});
    client = c.EngineState();
  } while (!(server.openStreams == 0 && server.creditHeld == 0 && client.openStreams == 0 &&
             client.creditHeld == 0 && client.connections == clientConnections && client.streamsLeft == 256) &&
           std::chrono::steady_clock::now() < deadline);
  return {server, client};
}

TEST_F(TunnelTest, SessionsPastOneConnectionsStreamBudgetRideOnAnotherConnection) {
  ensureDescriptors(8192);
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));

  // 300 held open at once: more than the 256 streams one connection may have.
  constexpr int kSessions = 300;
  EXPECT_EQ(kSessions, concurrentEchoes(lp, kSessions, 1024, 30s));
  EXPECT_EQ(kSessions * 1024, static_cast<int>(svc.received().size()));
  EXPECT_GE(c->Handshakes(), 2) << "the sessions past the budget need another connection";

  // Once they are over, the extra connection goes and nothing is held.
  auto [server, client] = settle(tunnel_, *c, 1, 10s);
  EXPECT_EQ(0u, server.openStreams);
  EXPECT_EQ(0, server.creditHeld);
  EXPECT_EQ(1u, client.connections);
  EXPECT_EQ(0u, client.openStreams);
  EXPECT_EQ(0, client.creditHeld);
  EXPECT_EQ(256u, client.streamsLeft);
}

TEST_F(TunnelTest, ManyShortSessionsLeaveNoStreamSlotBehind) {
  ensureDescriptors(8192);
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));

  // Several times the stream budget, in waves of 100: every slot must come
  // back to the connection (a wave may still overlap the end of the one
  // before and take an extra connection for a moment).
  int whole = 0;
  for (int wave = 0; wave < 20; ++wave) whole += concurrentEchoes(lp, 100, 64, 30s);
  EXPECT_EQ(2000, whole);
  auto [server, client] = settle(tunnel_, *c, 1, 10s);
  EXPECT_EQ(1u, server.connections);
  EXPECT_EQ(0u, server.openStreams);
  EXPECT_EQ(0, server.creditHeld);
  EXPECT_EQ(1u, client.connections);
  EXPECT_EQ(0u, client.openStreams);
  EXPECT_EQ(256u, client.streamsLeft) << "the server gives back a stream slot for every session that ended";
}

// ---- Nothing leaks when a session ends early ----
//
// Every byte handed to a session must give its connection credit back, and
// every stream must close on both ends, however the session ended; a leak of
// either starves the long-lived connection of an operator's client (all its
// later sessions stall). Each case ends sessions in one unusual way, then both
// engines must hold no credit and no open stream, and the connection must
// still carry a full session.

// A local service that treats each connection in one fixed, unfriendly way.
class RudeService {
 public:
  enum class Way {
    ResetAtOnce,   // accept, then RST
    SilentReader,  // close its sending side at once, read everything
  };
  explicit RudeService(Way way) : way_(way), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = std::make_shared<tcp::socket>(io_);
        asio::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec || stopping_) return;
        workers_.emplace_back([this, sock] { serve(*sock); });
      }
    });
  }
  ~RudeService() {
    stopping_ = true;
    wakeBlockingAccept(io_, acceptor_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Bytes a silent reader has read, over all its connections.
  size_t bytesRead() const { return bytesRead_; }

 private:
  void serve(tcp::socket& s) {
    asio::error_code ec;
    if (way_ == Way::ResetAtOnce) {
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
      return;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    char buf[65536];
    while (!ec) bytesRead_ += s.read_some(asio::buffer(buf), ec);
  }

  Way way_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> bytesRead_{0};
};

// Waits while `count` grows towards `target`: fails only when it stalls for
// `stall`, so a slow machine (wine under load carries ~1 MB/s) is no failure
// and a stuck session still is.
inline bool waitProgress(const std::function<size_t()>& count, size_t target, std::chrono::milliseconds stall) {
  size_t seen = count();
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (seen < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
    size_t now = count();
    if (now != seen) deadline = std::chrono::steady_clock::now() + stall;
    seen = now;
  }
  return true;
}

struct EarlyEndCase {
  const char* name;
  uint16_t target;
  std::function<void(client::TunnelClient&, uint16_t clientPort)> session;
};

TEST_F(TunnelTest, SessionsEndingEarlyLeakNeitherCreditNorStreams) {
  const std::string big = randomBytes(6 * 1024 * 1024, 21);  // beyond one stream window
  RudeService resets(RudeService::Way::ResetAtOnce);
  RudeService silent(RudeService::Way::SilentReader);
  LocalService echo(LocalService::Mode::Echo);
  LocalService source(LocalService::Mode::Source, randomBytes(16 * 1024 * 1024, 22));
  auto rawSession = [&](client::TunnelClient& c, const std::string& preamble, bool waitEndFirst) {
    auto s = c.OpenRawStream();
    std::string why;
    ASSERT_TRUE(s) << (c.Connected(&why) ? "connected" : why);
    ASSERT_TRUE(s->Write(preamble));
    if (waitEndFirst) {
      // The server's side has ended (and been acknowledged) before the
      // client's bytes arrive: the stream closes while they are still on
      // their way to the local service.
      ASSERT_TRUE(s->WaitEnd(5s));
      std::this_thread::sleep_for(60ms);
    }
    s->Write(big);
    s->Finish();
    ASSERT_TRUE(s->WaitEnd(10s));
  };
  const std::vector<EarlyEndCase> cases = {
      {"local service resets while the client sends", resets.port(),
       [&](client::TunnelClient& c, uint16_t) { rawSession(c, buildPreamble(kKey), false); }},
      {"local service ended its side before the client's bytes arrive", silent.port(),
       [&](client::TunnelClient& c, uint16_t) {
         // The client's side ended first here, so nothing on the client
         // waits for these bytes: wait for the service to have them all.
         const size_t before = silent.bytesRead();
         rawSession(c, buildPreamble(kKey), true);
         EXPECT_TRUE(waitProgress([&] { return silent.bytesRead(); }, before + big.size(), 10s))
             << "the service read " << silent.bytesRead() - before << " of " << big.size() << " bytes";
       }},
      {"key refused while the client sends", echo.port(),
       [&](client::TunnelClient& c, uint16_t) { rawSession(c, buildPreamble("wrong key"), false); }},
      {"local port closed while the client sends", freeTcpPort(),
       [&](client::TunnelClient& c, uint16_t) { rawSession(c, buildPreamble(kKey), false); }},
      {"local application resets while the server sends", source.port(),
       [&](client::TunnelClient&, uint16_t clientPort) {
         Forwarded f(clientPort);
         char one;
         asio::read(f.sock, asio::buffer(&one, 1));
         std::this_thread::sleep_for(50ms);  // the client's queue to it fills meanwhile
         f.sock.set_option(asio::socket_base::linger(true, 0));
         f.sock.close();
       }},
  };

  auto settled = [](const EngineSnapshot& e) { return e.openStreams == 0 && e.creditHeld == 0; };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tunnel_.Stop();
    start(tc.target);
    auto c = connect();
    uint16_t clientPort = 0;
    ASSERT_FALSE(c->Listen("127.0.0.1", 0, &clientPort));
    for (int i = 0; i < 3; ++i) tc.session(*c, clientPort);
    ASSERT_TRUE(waitActive(0, 10s));

    EngineSnapshot server, client;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      std::this_thread::sleep_for(20ms);
      server = tunnel_.EngineState().value_or(EngineSnapshot{});
      client = c->EngineState();
    } while (!(settled(server) && settled(client)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(1u, server.connections);
    EXPECT_EQ(0u, server.openStreams);
    EXPECT_EQ(0, server.creditHeld);
    EXPECT_EQ(1u, client.connections);
    EXPECT_EQ(0u, client.openStreams);
    EXPECT_EQ(0, client.creditHeld);
  }
}

}  // namespace
}  // namespace velorift
