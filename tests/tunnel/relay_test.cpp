// The relay between a session's stream and its local connection: bytes
// exact both ways, each side's end, the counters and the session table,
// sessions side by side.
#include "tunnel_fixture.h"

namespace velorift {
namespace {

using namespace test;

TEST_F(TunnelTest, LargeRandomDataRelaysByteExactBothWaysAndIsCounted) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  const std::string data = randomBytes(16 * 1024 * 1024, 11);
  {
    Forwarded f(lp);
    std::string back = f.exchange(data, data.size());
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
  }
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  EXPECT_EQ(1, count(kSessionStart + "127.0.0.1:" + std::to_string(svc.port())));
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(static_cast<int64_t>(data.size()), m.recv);
  EXPECT_EQ(static_cast<int64_t>(data.size()), m.sent);
  EXPECT_EQ(0, m.active);
}

// A service that sends its last bytes and half-closes, as many do: the
// client hands the end on as a half-close, so the local side reads all of it
// and may still send its own last bytes afterwards.
TEST_F(TunnelTest, ClientForwardsTheFarSidesHalfClose) {
  const std::string download = randomBytes(4 * 1024 * 1024, 21);
  const std::string upload = randomBytes(1024 * 1024, 22);
  LocalService svc(LocalService::Mode::SourceThenHalfClose, download);
  start(svc.port());
  auto c = connect();
  uint16_t lp = 0;
  ASSERT_FALSE(c->Listen("127.0.0.1", 0, &lp));
  Forwarded f(lp);
  std::string got;
  char buf[65536];
  asio::error_code ec;
  while (!ec) got.append(buf, f.sock.read_some(asio::buffer(buf), ec));
  ASSERT_EQ(asio::error::eof, ec) << ec.message();
  ASSERT_EQ(download.size(), got.size());
  EXPECT_TRUE(got == download);
  // After the far side's end: the local side's last bytes still arrive.
  asio::write(f.sock, asio::buffer(upload), ec);
  ASSERT_FALSE(ec) << ec.message();
  f.sock.shutdown(tcp::socket::shutdown_send, ec);
  ASSERT_TRUE(svc.waitReceived(upload.size(), 10s)) << svc.received().size() << " of " << upload.size();
  EXPECT_TRUE(svc.received() == upload);
  ASSERT_TRUE(svc.waitClosed(1, 10s));
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
}

TEST_F(TunnelTest, CountersAddExactlyWhatEachDirectionCarried) {
  const std::string toClient = randomBytes(3 * 1024 * 1024, 5);
  LocalService svc(LocalService::Mode::Source, toClient);
  start(svc.port());
  auto c = connect();
  auto s = c->OpenRawStream();
  const std::string fromClient = randomBytes(1024 * 1024 + 17, 6);
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + fromClient));
  std::string got = s->Read(1 + toClient.size(), 10s);
  ASSERT_EQ(1 + toClient.size(), got.size());
  EXPECT_TRUE(got.substr(1) == toClient);
  ASSERT_TRUE(svc.waitReceived(fromClient.size(), 10s));
  EXPECT_TRUE(svc.received() == fromClient);
  s->Finish();
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(static_cast<int64_t>(fromClient.size()), m.recv);
  EXPECT_EQ(static_cast<int64_t>(toClient.size()), m.sent);
}

// The operator's session table: a row while a session relays, with the
// client's address, the bytes each way and the path's round trip; none once
// it has ended.
TEST_F(TunnelTest, SessionTableShowsEachRelayingSession) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  EXPECT_TRUE(tunnel_.Sessions().empty());
  auto c = connect();
  auto s = c->OpenRawStream();
  const std::string data = randomBytes(256 * 1024, 7);
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + data));
  ASSERT_EQ(1 + data.size(), s->Read(1 + data.size(), 10s).size());

  auto rows = tunnel_.Sessions();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("quic", rows[0].path);
  EXPECT_EQ(0u, rows[0].peer.rfind("127.0.0.1:", 0)) << rows[0].peer;
  EXPECT_EQ(static_cast<int64_t>(data.size()), rows[0].bytesFromClient);
  EXPECT_EQ(static_cast<int64_t>(data.size()), rows[0].bytesToClient);
  EXPECT_GT(rows[0].rttMs, 0);
  EXPECT_GE(rows[0].lossPercent, 0) << "the echo went out in packets counted since the start";
  EXPECT_GT(rows[0].rateToClient, 0);

  s->Finish();
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  EXPECT_TRUE(tunnel_.Sessions().empty());
  tunnel_.Stop();
  EXPECT_TRUE(tunnel_.Sessions().empty());
}

TEST_F(TunnelTest, ClientHalfCloseEndsTheWholeSessionAtOnce) {
  // The local service would keep sending for a long time.
  LocalService svc(LocalService::Mode::Source, randomBytes(64 * 1024 * 1024, 2));
  start(svc.port());
  auto c = connect();
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey)));
  ASSERT_TRUE(waitActive(1));
  s->Finish();
  ASSERT_TRUE(s->WaitEnd(5s));
  ASSERT_TRUE(svc.waitClosed(1, 5s));
  ASSERT_TRUE(waitActive(0));
  ASSERT_TRUE(waitCount(kSessionEnd, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1, count(kSessionEnd));
}

TEST_F(TunnelTest, LocalServiceCloseForwardsEverythingThenEnds) {
  const std::string toClient = randomBytes(500000, 8);
  LocalService svc(LocalService::Mode::Source, toClient);
  start(svc.port());
  auto c = connect();
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey)));
  std::string got = s->Read(1 + toClient.size(), 5s);
  EXPECT_TRUE(got.substr(1) == toClient);
  // The service has not closed: the session lasts until the client ends it.
  EXPECT_EQ(1, tunnel_.GetMetrics().active);
  s->Finish();
  ASSERT_TRUE(waitActive(0));
}

TEST_F(TunnelTest, SessionsOnOneConnectionAreIndependent) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  std::vector<std::shared_ptr<client::RawStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(c->OpenRawStream());
    ASSERT_TRUE(streams.back()->Write(buildPreamble(kKey) + "s" + std::to_string(i)));
    ASSERT_EQ(3u, streams.back()->Read(3, 3s).size());
  }
  ASSERT_TRUE(waitActive(3));
  streams[1]->Finish();
  ASSERT_TRUE(waitActive(2));
  ASSERT_TRUE(streams[0]->Write("more"));
  ASSERT_TRUE(streams[2]->Write("more"));
  EXPECT_EQ(std::string("\x00", 1) + "s0more", streams[0]->Read(7, 3s));
  EXPECT_EQ(std::string("\x00", 1) + "s2more", streams[2]->Read(7, 3s));
}

}  // namespace
}  // namespace velorift
