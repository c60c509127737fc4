// The handshake: what the server refuses without a line in its log, the
// access key's proof, junk on the port, 0-RTT, a Retry, the client's pin.
#include "tunnel_fixture.h"
#include "tunnel/tls/tls_backend.h"

namespace velorift {
namespace {

using namespace test;

TEST_F(TunnelTest, HandshakeRefusalsLogNothing) {
  start(3389);
  {
    client::TunnelClient c;
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.key = kKey;
    o.alpn = "h3";
    o.connectTimeout = 2s;
    Error err = c.Connect(o);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err->find("no_application_protocol")) << *err;
  }
  {
    client::TunnelClient c;
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.key = kKey;
    // Sixty-four hex digits have the length of a SHA-256 fingerprint, so the connect fails on the
    // comparison and not on the pin's form.
    o.pinSha256 = std::string(64, 'a');
    o.connectTimeout = 2s;
    Error err = c.Connect(o);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err->find("does not match --pin-sha256")) << *err;
  }
  // Unidirectional streams are never accepted.
  auto c = connect();
  // The preamble carries the right key, so the stream's type is the only reason left for the
  // server to ignore it.
  ASSERT_TRUE(c->SendUniStream(buildPreamble(kKey) + "data"));
  // The checks below are for things that must not happen, so there is no event to wait for. The
  // pause gives a late log line or byte count time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2u, lines().size()) << "only the start lines (QUIC, TLS/TCP)";
  EXPECT_EQ(0, tunnel_.GetMetrics().recv);
}

TEST_F(TunnelTest, AClientWithAnotherKeyStopsAtTheHandshakeAndSendsNothing) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  client::TunnelClient c;
  // Connect returns an error that tests true on failure, which is why successful calls in these
  // tests are wrapped in ASSERT_FALSE.
  Error err = c.Connect(clientOptions("not-the-key"));
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err->find("did not prove that it knows the access key")) << *err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2u, lines().size()) << "only the start lines: no stream, no refusal";
  EXPECT_EQ(0, tunnel_.GetMetrics().recv);
}

TEST_F(TunnelTest, ForwardingClientReportsARefusedKey) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  // Only a client told to accept an unproven server gets as far as the key.
  auto c = std::make_unique<client::TunnelClient>();
  captureClientLines(*c);
  client::ClientOptions o = clientOptions("not-the-key");
  o.acceptUnproven = true;
  ASSERT_FALSE(c->Connect(o));
  {
    // This lock must end with its block: the test locks logMu_ again further down, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(logMu_);
    ASSERT_EQ(1u, clientLines_.size());
    EXPECT_NE(std::string::npos, clientLines_[0].find("WARNING: the server at")) << clientLines_[0];
  }
  uint16_t lp = 0;
  // Port 0 lets the system choose a free port, which comes back in lp for the local connection to
  // use.
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  Forwarded f(lp);
  std::string got = f.exchange("hello", 1);
  EXPECT_EQ("", got) << "the local connection is closed without data";
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_NE(clientLines_.end(), std::find(clientLines_.begin(), clientLines_.end(), "key refused by server (0xFF)"));
}

TEST_F(TunnelTest, JunkOnTheTunnelPortLeavesConnectionsAndAcceptingAlone) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "a"));
  // The two bytes are the 0x00 status that answers an accepted key and the echoed "a".
  ASSERT_EQ(2u, s->Read(2, 3s).size());
  {
    asio::io_context io;
    // The junk leaves from a socket of its own, so its source port differs from that of the live
    // connection.
    asio::ip::udp::socket junk(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port_);
    // An empty datagram first: ngtcp2's header decoder asserts on one.
    for (size_t size : {0, 1, 7, 1200, 1500, 4000, 60000}) {
      std::string d = randomBytes(size, static_cast<unsigned>(size));
      if (size > 0) d[0] = static_cast<char>(0xC0);  // a long header, so the server looks closer
      junk.send_to(asio::buffer(d), to);
    }
  }
  ASSERT_TRUE(s->Write("b"));
  // Read counts from the start of the stream: the status byte and "a" read earlier are returned
  // again, followed by the new "b". This shows that the stream opened before the junk still
  // carries data both ways.
  EXPECT_EQ(std::string("\x00", 1) + "ab", s->Read(3, 3s));
  auto c2 = connect();
  EXPECT_TRUE(c2->Connected());
  EXPECT_EQ(0, count("[!] 接收 QUIC 连接异常: "));
}

TEST_F(TunnelTest, ZeroRttIsTakenWithinARunAndNeverAcrossRuns) {
  if (!tls::clientResumes()) GTEST_SKIP() << "this TLS backend's client does not resume";
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto echoOnce = [&] {
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble(kKey) + "x"));
    // The explicit length 2 is needed because the literal begins with a NUL byte, and without it
    // the string would be empty.
    EXPECT_EQ(std::string("\x00x", 2), s->Read(2, 3s));
  };
  echoOnce();  // the server's ticket has arrived by now

  ASSERT_FALSE(c->Reconnect());
  EXPECT_EQ(1, c->EarlyDataHandshakes()) << "a ticket of this run resumes with 0-RTT";
  echoOnce();

  tunnel_.Stop();
  start(svc.port());
  // The client has to see the old connection end before it reconnects to the new run.
  ASSERT_TRUE(c->WaitClosed(5s));
  ASSERT_FALSE(c->Reconnect());
  // One Connect and two Reconnect calls make three handshakes. The early-data count stays at 1
  // because only the first Reconnect resumed.
  EXPECT_EQ(3, c->Handshakes());
  EXPECT_EQ(1, c->EarlyDataHandshakes()) << "a ticket of an earlier run gets a full handshake";
  echoOnce();
}

// Every new connection validated with a Retry (threshold 0): the client
// follows it, a resumed one with 0-RTT too, and sessions run as usual.
TEST_F(TunnelTest, ClientFollowsARetryAndItsSessionsWork) {
  EngineSettings es;
  es.retryThreshold = 0;
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port(), kKey, es);
  auto c = connect();
  ASSERT_TRUE(c->Connected());
  auto echoOnce = [&] {
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble(kKey) + "x"));
    EXPECT_EQ(std::string("\x00x", 2), s->Read(2, 3s));
  };
  echoOnce();
  ASSERT_FALSE(c->Reconnect());
  echoOnce();
  if (tls::clientResumes()) {
    EXPECT_EQ(1, c->EarlyDataHandshakes()) << "0-RTT survives the Retry";
  }
  auto state = tunnel_.EngineState();
  ASSERT_TRUE(state);
  // One Retry for the first connection and one for the reconnect. No token refused and nothing
  // half open means that both handshakes came back with a valid token and finished.
  EXPECT_EQ(2u, state->retriesSent);
  EXPECT_EQ(0u, state->tokensRefused);
  EXPECT_EQ(0u, state->halfOpen);
}

TEST_F(TunnelTest, ClientChecksThePinOnEveryHandshake) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  // The pin is taken from this run's certificate through a short-lived client, so the first
  // Connect below matches it.
  const std::string fp = connect()->ServerFingerprint();
  client::TunnelClient c;
  captureClientLines(c);
  client::ClientOptions o = clientOptions();
  o.pinSha256 = fp;
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));
  tunnel_.Stop();
  // Without this wait the forwarded connection could still be put on the dying connection instead
  // of causing the new handshake that checks the pin.
  ASSERT_TRUE(c.WaitClosed(5s));
  start(svc.port());  // a new certificate that the pin does not match

  Forwarded f(lp);
  EXPECT_EQ("", f.exchange("data", 4));
  // The count stays at 1 because the handshake that failed on the pin is not added, and the
  // service below must have received none of the "data" bytes.
  EXPECT_EQ(1, c.Handshakes());
  EXPECT_EQ(0u, svc.received().size());
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_NE(clientLines_.end(), std::find_if(clientLines_.begin(), clientLines_.end(), [](const std::string& l) {
              return l.starts_with("cannot connect to ") && l.find("does not match --pin-sha256") != std::string::npos;
            }));
}

}  // namespace
}  // namespace velorift
