// A session's start on the server: the preamble's refusals and deadline,
// the key's length, the bytes sent with it, and a local port that refuses.
#include "tunnel_fixture.h"

namespace velorift {
namespace {

using namespace test;

// ---- Refusals: what the client sees and the one line the server logs ----

struct RefusalCase {
  const char* name;
  // Raw bytes, with no preamble added. Preambles contain zero bytes, so the literals are built
  // with explicit lengths; without one the string would stop at the first zero.
  std::string send;
  bool finish;         // close the sending direction after `send`
  std::string reply;   // bytes the client receives before the end
  // The complete log line, compared for equality, so a second line or an added detail fails the
  // case.
  std::string line;
};

// Runs every case on both transports. Four cases per transport end in the key-mismatch line, eight
// in all, which stays under the ten in a row that pause checking in the next test. More such cases
// could cross that count and put an extra line in the log.
TEST_F(TunnelTest, PreambleRefusalsTable) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  TcpPath tcpPath(port_);
  // A preamble is a version byte, a two-byte length with the high byte first, then the key: 01 01
  // 01 announces 257 bytes, and 01 00 0A announces ten, of which "sec" delivers three. A
  // mismatched key, the empty one included, is answered with 0xFF; a malformed or cut preamble
  // ends without a reply.
  const std::vector<RefusalCase> cases = {
      {"version 2", std::string("\x02\x00\x03", 3) + "abc", false, "", "[!] 握手版本不匹配"},
      {"length 257", std::string("\x01\x01\x01", 3), false, "", "[!] 非法超长 AuthKey"},
      {"length 0", std::string("\x01\x00\x00", 3), false, "\xFF", "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝"},
      {"other letter case", buildPreamble("sup3r-secret_key-2024"), false, "\xFF",
       "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝"},
      {"proper prefix", buildPreamble(kKey.substr(0, 10)), false, "\xFF", "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝"},
      {"key with payload behind still refused", buildPreamble("wrong") + "payload", false, "\xFF",
       "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝"},
      {"header cut by FIN", std::string("\x01\x00", 2), true, "", "[!] 读取鉴权报文头失败"},
      {"key cut by FIN", std::string("\x01\x00\x0A", 3) + "sec", true, "", "[!] 读取 AuthKey 失败"},
  };
  for (Path path : {Path::Quic, Path::Tcp})
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(pathName(path)) + ": " + tc.name);
    clearLines();
    auto s = path == Path::Quic ? c->OpenRawStream() : tcpPath.open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(tc.send));
    if (tc.finish) s->Finish();
    // Shorter than the preamble deadline, which the test below puts at 4.5 seconds or more. A case
    // that leaves its sending side open must therefore be refused for its bytes, not for running
    // out of time.
    ASSERT_TRUE(s->WaitEnd(3s));
    EXPECT_FALSE(s->Aborted());
    EXPECT_EQ(tc.reply, s->Read(0, 0ms));
    ASSERT_TRUE(waitCount(tc.line, 1));
    // Gives a surplus line time to appear before the whole log is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::vector<std::string>{tc.line}, lines());
  }
  // Refused streams must not count as sessions or traffic, and the payload sent behind the wrong
  // key must not reach the local service.
  auto m = tunnel_.GetMetrics();
  EXPECT_EQ(0, m.active);
  EXPECT_EQ(0, m.sent);
  EXPECT_EQ(0, m.recv);
  EXPECT_EQ(0u, svc.received().size());
}

TEST_F(TunnelTest, GuessingAddressIsBrakedWithClearRefusalsAndFewLines) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  const std::string refusedLine = "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝";
  clearLines();
  // 30 guesses: every one gets 0xFF and the end of the stream, checked or not.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble("guess-" + std::to_string(i))));
    ASSERT_TRUE(s->WaitEnd(3s));
    EXPECT_FALSE(s->Aborted());
    EXPECT_EQ("\xFF", s->Read(0, 0ms));
  }
  // Ten lines, one note that the address is paused, and no more.
  ASSERT_TRUE(waitCount(refusedLine, 10));
  std::this_thread::sleep_for(50ms);
  auto all = lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), refusedLine), 10);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_NE(all.back().find("连续 10 次密钥不匹配，暂停校验 1 秒"), std::string::npos) << all.back();
  // The right key gets through once the pause is over.
  bool accepted = false;
  // The right key is refused too while checking is paused, so a refusal here means try again,
  // within ten seconds overall.
  for (auto until = std::chrono::steady_clock::now() + 10s; !accepted && std::chrono::steady_clock::now() < until;) {
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble(kKey)));
    std::string reply = s->Read(1, 3s);
    // Built by count, because a plain "\0" literal would convert to an empty string.
    accepted = reply == std::string(1, '\0');
    if (!accepted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(accepted);
}

// Neither stream is finished, so only the deadline can end them. One stalls inside the header, the
// other after 5 of the 21 key bytes it announced; each must log the stage it stalled in.
TEST_F(TunnelTest, PreambleDeadlineCoversHeaderAndKey) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto twoBytes = c->OpenRawStream();
  auto headerOnly = c->OpenRawStream();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(twoBytes->Write(std::string("\x01\x00", 2)));
  ASSERT_TRUE(headerOnly->Write(std::string("\x01\x00\x15", 3) + "Sup3r"));
  ASSERT_TRUE(twoBytes->WaitEnd(8s));
  ASSERT_TRUE(headerOnly->WaitEnd(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ("", twoBytes->Read(0, 0ms));
  EXPECT_EQ("", headerOnly->Read(0, 0ms));
  EXPECT_EQ(1, count("[!] 读取鉴权报文头失败"));
  EXPECT_EQ(1, count("[!] 读取 AuthKey 失败"));
}

TEST_F(TunnelTest, LongestKeyIsAcceptedAndAKeyAbove256CanNeverBe) {
  LocalService svc(LocalService::Mode::Echo);
  const std::string k256 = randomBytes(256, 3);
  start(svc.port(), k256);
  auto c = connect(k256);
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(k256) + "ping"));
  // The accepting zero byte plus the four echoed bytes make five.
  EXPECT_EQ(std::string("\x00", 1) + "ping", s->Read(5, 3s));
  tunnel_.Stop();

  // A 300-byte AuthKey: every preamble announcing it is over-long.
  const std::string k300(300, 'q');
  start(svc.port(), k300);
  // This client cannot check the proof of a key it does not hold.
  client::TunnelClient c2;
  client::ClientOptions o = clientOptions();
  o.acceptUnproven = true;
  ASSERT_FALSE(c2.Connect(o));
  auto s2 = c2.OpenRawStream();
  std::string pre = buildPreamble(k300);  // length field 300
  ASSERT_TRUE(s2->Write(pre));
  ASSERT_TRUE(s2->WaitEnd(3s));
  // No 0xFF here: the length is refused before the key is compared, even though the server holds
  // exactly this key.
  EXPECT_EQ("", s2->Read(0, 0ms));
  EXPECT_TRUE(waitCount("[!] 非法超长 AuthKey", 1));
}

TEST_F(TunnelTest, PayloadSentWithThePreambleReachesTheLocalPort) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto s = c->OpenRawStream();
  const std::string payload = randomBytes(100000, 9);
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + payload));
  // The payload shares one write with the preamble, so bytes that arrive together with the key
  // must still be forwarded, in order and without loss.
  std::string got = s->Read(1 + payload.size(), 5s);
  ASSERT_EQ(1 + payload.size(), got.size());
  EXPECT_EQ('\x00', got[0]);
  EXPECT_TRUE(got.substr(1) == payload);
  EXPECT_TRUE(svc.received() == payload);
}

// The zero byte reports only that the key was accepted. It is sent even though the local
// connection then fails, so a client can see zero followed directly by the end of the stream.
TEST_F(TunnelTest, ConnectFailureAnswersZeroThenEnds) {
  const uint16_t dead = freeTcpPort();
  start(dead);
  auto c = connect();
  auto s = c->OpenRawStream();
  ASSERT_TRUE(s->Write(buildPreamble(kKey) + "lost"));
  ASSERT_TRUE(s->WaitEnd(5s));
  EXPECT_EQ(std::string("\x00", 1), s->Read(0, 0ms));
  const std::string prefix = "[!] 连接本机远程桌面服务 (127.0.0.1:" + std::to_string(dead) + ") 失败: ";
  ASSERT_TRUE(waitCount(prefix, 1));
  auto l = lines();
  // The system's error text sits between the fixed start and the fixed hint, so the two are
  // checked separately.
  auto it = std::find_if(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
  EXPECT_TRUE(it->ends_with(" (请确保 Windows 远程桌面已开启)")) << *it;
  EXPECT_EQ(0, count(kSessionStart));
  EXPECT_EQ(0, count(kSessionEnd));
  EXPECT_EQ(0, tunnel_.GetMetrics().active);
}

}  // namespace
}  // namespace velorift
