// A real TunnelManager and the real client library over loopback, with a
// small TCP service standing in for Remote Desktop.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/tunnel_client.h"
#include "platform/udp.h"
#include "probe/process_probe.h"
#include "tunnel/preamble.h"
#include "tunnel/key_proof.h"
#include "tunnel/tls/tls_backend.h"
#include "tunnel/tcp_listener.h"
#include "tunnel/tls_tcp_stream.h"
#include "tunnel/tunnel_manager.h"
#include "tunnel/udp_port.h"

namespace velorift {
namespace {

using test::ensureDescriptors;
using test::ProcessCounts;
using test::processCounts;

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kKey = "Sup3r-Secret_Key-2024";
const std::string kSessionStart = "[*] 新的 RDP 加速会话已建立 -> ";
const std::string kSessionEnd = "[*] RDP 加速会话已断开";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A port number free for UDP and for TCP: the tunnel listens on both.
uint16_t freeTunnelPort() {
  for (;;) {
    asio::io_context io;
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
    const uint16_t port = u.local_endpoint().port();
    asio::ip::tcp::acceptor t(io);
    asio::error_code ec;
    t.open(asio::ip::tcp::v6(), ec);
    if (!ec) t.set_option(asio::ip::v6_only(false), ec);
    if (!ec) t.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (!ec) return port;
  }
}

uint16_t freeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A blocking accept is not woken by close(): give it a connection.
void wakeBlockingAccept(asio::io_context& io, const tcp::acceptor& acceptor) {
  asio::error_code ignored;
  tcp::socket poke(io);
  poke.connect(acceptor.local_endpoint(), ignored);
}

// The stand-in for the Remote Desktop port. Echo mode sends back what it
// reads; source mode first sends `sourceBytes`, then only reads. It records
// what it read and when each connection ended.
class LocalService {
 public:
  // Source sends `source` first; SourceThenHalfClose then ends its sending
  // direction and still reads to the end.
  enum class Mode { Echo, Source, SourceThenHalfClose };
  explicit LocalService(Mode mode, std::string source = {})
      : mode_(mode), source_(std::move(source)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalService() {
    stopping_ = true;
    wakeBlockingAccept(io_, acceptor_);
    thread_.join();
    asio::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int closedConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  bool waitClosed(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
  }
  bool waitReceived(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(sock);
      workers_.emplace_back([this, sock] { serve(*sock); });
    }
  }
  void serve(tcp::socket& s) {
    asio::error_code ec;
    if (mode_ != Mode::Echo) asio::write(s, asio::buffer(source_), ec);
    if (mode_ == Mode::SourceThenHalfClose) s.shutdown(tcp::socket::shutdown_send, ec);
    char buf[65536];
    while (!ec) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.append(buf, n);
          cv_.notify_all();
        }
        if (mode_ == Mode::Echo) asio::write(s, asio::buffer(buf, n), ec);
      }
    }
    std::lock_guard<std::mutex> lock(mu_);  // the destructor shuts sockets down under it
    s.close(ec);  // a finished connection holds no descriptor
    ++closed_;
    cv_.notify_all();
  }

  Mode mode_;
  std::string source_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  int closed_ = 0;
};

// The TCP path as a client takes it: one TLS connection per session, on
// the engine code the client library runs, with the key proof checked.
class TcpPath {
 public:
  explicit TcpPath(uint16_t port, const std::string& key = kKey, const std::string& alpn = tls::kAlpn)
      : server_(asio::ip::address_v4::loopback(), port), alpn_(alpn) {
    tls::ServerTrust trust;
    trust.proof = deriveProofKey(key);
    Error err;
    ctx_ = tls::makeClientContext(trust, err);
    EXPECT_TRUE(ctx_) << *err;
    engine_.start();
  }
  ~TcpPath() {
    engine_.release();
    engine_.stopNow();
    engine_.join();
  }
  // One connection through its handshake, as a raw stream; null with
  // `error` set when the connection or the handshake fails.
  std::shared_ptr<client::RawStream> open(std::string* error = nullptr) {
    auto result = std::make_shared<std::promise<std::pair<std::shared_ptr<TlsTcpStream>, std::string>>>();
    engine_.call([&] {
      connectTlsTcp(engine_.io(), server_, ctx_, alpn_, 5s,
                    [result](std::shared_ptr<TlsTcpStream> s, const std::string& why) { result->set_value({s, why}); });
    });
    auto fut = result->get_future();
    if (fut.wait_for(10s) != std::future_status::ready) {
      if (error) *error = "no outcome";
      return nullptr;
    }
    auto [stream, why] = fut.get();
    if (error) *error = why;
    if (!stream) return nullptr;
    auto raw = std::make_shared<client::RawStream>(engine_, stream);
    engine_.call([&] { stream->setListener(raw); });
    return raw;
  }

 private:
  EngineThread engine_;
  asio::ip::tcp::endpoint server_;
  std::string alpn_;
  std::shared_ptr<tls::ClientContext> ctx_;
};

enum class Path { Quic, Tcp };
const char* pathName(Path p) { return p == Path::Quic ? "QUIC" : "TLS/TCP"; }

// Holds a TCP port on every address, as another program would.
struct TcpPortHolder {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  explicit TcpPortHolder(uint16_t port) {
    acceptor.open(tcp::v6());
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port));
    acceptor.listen();
  }
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_.SetLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu_);
      lines_.push_back(line);
      logCv_.notify_all();
    });
  }
  void TearDown() override { tunnel_.Stop(); }

  Config config(uint16_t target, const std::string& key = kKey) {
    Config cfg;
    cfg.AuthKey = key;
    cfg.TunnelPort = port_;
    cfg.TargetPort = target;
    return cfg;
  }
  void start(uint16_t target, const std::string& key = kKey, const EngineSettings& es = {}) {
    ASSERT_FALSE(tunnel_.Start(config(target, key), es));
  }
  // The client's lines land in clientLines_ for the assertions.
  void captureClientLines(client::TunnelClient& c) {
    c.SetLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu_);
      clientLines_.push_back(line);
      logCv_.notify_all();
    });
  }
  client::ClientOptions clientOptions(const std::string& key = kKey) const {
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.key = key;
    return o;
  }
  std::unique_ptr<client::TunnelClient> connect(const std::string& key = kKey) {
    auto c = std::make_unique<client::TunnelClient>();
    captureClientLines(*c);
    Error err = c->Connect(clientOptions(key));
    EXPECT_FALSE(err) << *err;
    return c;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(logMu_);
    return lines_;
  }
  int count(const std::string& prefix) {
    auto l = lines();
    return static_cast<int>(std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  bool waitCount(const std::string& prefix, int n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(prefix) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return count(prefix) >= n;
  }
  bool waitActive(int n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tunnel_.GetMetrics().active != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return tunnel_.GetMetrics().active == n;
  }
  void clearLines() {
    std::lock_guard<std::mutex> lock(logMu_);
    lines_.clear();
  }

  uint16_t port_ = freeTunnelPort();
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> lines_, clientLines_;
  // Declared last, destroyed first: its destructor joins the engine threads,
  // whose sessions may still log into the members above after Stop.
  TunnelManager tunnel_;
};

// A TCP connection through the client's listen port.
struct Forwarded {
  asio::io_context io;
  tcp::socket sock{io};
  explicit Forwarded(uint16_t port) { sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
  // Sends `out` while reading until `expect` bytes or the end arrived.
  std::string exchange(const std::string& out, size_t expect) {
    std::string in;
    std::thread writer([&] { asio::write(sock, asio::buffer(out)); });
    char buf[65536];
    asio::error_code ec;
    while (in.size() < expect && !ec) {
      size_t n = sock.read_some(asio::buffer(buf), ec);
      in.append(buf, n);
    }
    writer.join();
    return in;
  }
};

// ---- Refusals: what the client sees and the one line the server logs ----

struct RefusalCase {
  const char* name;
  std::string send;
  bool finish;         // close the sending direction after `send`
  std::string reply;   // bytes the client receives before the end
  std::string line;
};

TEST_F(TunnelTest, PreambleRefusalsTable) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  TcpPath tcpPath(port_);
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
    ASSERT_TRUE(s->WaitEnd(3s));
    EXPECT_FALSE(s->Aborted());
    EXPECT_EQ(tc.reply, s->Read(0, 0ms));
    ASSERT_TRUE(waitCount(tc.line, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::vector<std::string>{tc.line}, lines());
  }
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
  for (auto until = std::chrono::steady_clock::now() + 10s; !accepted && std::chrono::steady_clock::now() < until;) {
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble(kKey)));
    std::string reply = s->Read(1, 3s);
    accepted = reply == std::string(1, '\0');
    if (!accepted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(accepted);
}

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
  std::string got = s->Read(1 + payload.size(), 5s);
  ASSERT_EQ(1 + payload.size(), got.size());
  EXPECT_EQ('\x00', got[0]);
  EXPECT_TRUE(got.substr(1) == payload);
  EXPECT_TRUE(svc.received() == payload);
}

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
  auto it = std::find_if(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
  EXPECT_TRUE(it->ends_with(" (请确保 Windows 远程桌面已开启)")) << *it;
  EXPECT_EQ(0, count(kSessionStart));
  EXPECT_EQ(0, count(kSessionEnd));
  EXPECT_EQ(0, tunnel_.GetMetrics().active);
}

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
    while (!ec) s.read_some(asio::buffer(buf), ec);
  }

  Way way_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
};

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
       [&](client::TunnelClient& c, uint16_t) { rawSession(c, buildPreamble(kKey), true); }},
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
    o.pinSha256 = std::string(64, 'a');
    o.connectTimeout = 2s;
    Error err = c.Connect(o);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err->find("does not match --pin-sha256")) << *err;
  }
  // Unidirectional streams are never accepted.
  auto c = connect();
  ASSERT_TRUE(c->SendUniStream(buildPreamble(kKey) + "data"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2u, lines().size()) << "only the start lines (QUIC, TLS/TCP)";
  EXPECT_EQ(0, tunnel_.GetMetrics().recv);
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

TEST_F(TunnelTest, AClientWithAnotherKeyStopsAtTheHandshakeAndSendsNothing) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  client::TunnelClient c;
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
    std::lock_guard<std::mutex> lock(logMu_);
    ASSERT_EQ(1u, clientLines_.size());
    EXPECT_NE(std::string::npos, clientLines_[0].find("WARNING: the server at")) << clientLines_[0];
  }
  uint16_t lp = 0;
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
  ASSERT_EQ(2u, s->Read(2, 3s).size());
  {
    asio::io_context io;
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
  EXPECT_EQ(std::string("\x00", 1) + "ab", s->Read(3, 3s));
  auto c2 = connect();
  EXPECT_TRUE(c2->Connected());
  EXPECT_EQ(0, count("[!] 接收 QUIC 连接异常: "));
}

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
  TcpForwarder(uint16_t listenPort, uint16_t serverPort)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), listenPort)),
        server_(asio::ip::address_v4::loopback(), serverPort) {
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

TEST_F(TunnelTest, ZeroRttIsTakenWithinARunAndNeverAcrossRuns) {
  if (!tls::clientResumes()) GTEST_SKIP() << "this TLS backend's client does not resume";
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  auto c = connect();
  auto echoOnce = [&] {
    auto s = c->OpenRawStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(buildPreamble(kKey) + "x"));
    EXPECT_EQ(std::string("\x00x", 2), s->Read(2, 3s));
  };
  echoOnce();  // the server's ticket has arrived by now

  ASSERT_FALSE(c->Reconnect());
  EXPECT_EQ(1, c->EarlyDataHandshakes()) << "a ticket of this run resumes with 0-RTT";
  echoOnce();

  tunnel_.Stop();
  start(svc.port());
  ASSERT_TRUE(c->WaitClosed(5s));
  ASSERT_FALSE(c->Reconnect());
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
  EXPECT_EQ(2u, state->retriesSent);
  EXPECT_EQ(0u, state->tokensRefused);
  EXPECT_EQ(0u, state->halfOpen);
}

TEST_F(TunnelTest, ClientChecksThePinOnEveryHandshake) {
  LocalService svc(LocalService::Mode::Echo);
  start(svc.port());
  const std::string fp = connect()->ServerFingerprint();
  client::TunnelClient c;
  captureClientLines(c);
  client::ClientOptions o = clientOptions();
  o.pinSha256 = fp;
  ASSERT_FALSE(c.Connect(o));
  uint16_t lp = 0;
  ASSERT_FALSE(c.Listen("127.0.0.1", 0, &lp));
  tunnel_.Stop();
  ASSERT_TRUE(c.WaitClosed(5s));
  start(svc.port());  // a new certificate that the pin does not match

  Forwarded f(lp);
  EXPECT_EQ("", f.exchange("data", 4));
  EXPECT_EQ(1, c.Handshakes());
  EXPECT_EQ(0u, svc.received().size());
  std::lock_guard<std::mutex> lock(logMu_);
  EXPECT_NE(clientLines_.end(), std::find_if(clientLines_.begin(), clientLines_.end(), [](const std::string& l) {
              return l.starts_with("cannot connect to ") && l.find("does not match --pin-sha256") != std::string::npos;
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
  bool drained = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !drained && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    snap = tunnel_.EngineState();
    drained = snap && snap->tcpConnections == 0 && snap->tcpHandshakes == 0;
  }
  EXPECT_TRUE(drained) << "every idle connection closed by the server";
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
