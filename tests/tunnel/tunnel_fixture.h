#pragma once
// The fixture of the tunnel's integration tests: a real TunnelManager and
// the real client library over loopback, with a small TCP service standing
// in for Remote Desktop. One file of tests per concern includes it.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel_client.h"
#include "platform/udp.h"
#include "support/free_port.h"
#include "tunnel/key_proof.h"
#include "tunnel/preamble.h"
#include "tunnel/tcp_listener.h"
#include "tunnel/tls_tcp_stream.h"
#include "tunnel/tunnel_manager.h"

// Not in an unnamed namespace: every file's TEST_F(TunnelTest, ...) must
// share this one fixture type.
namespace velorift::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

inline const std::string kKey = "Sup3r-Secret_Key-2024";
inline const std::string kSessionStart = "[*] 新的 RDP 加速会话已建立 -> ";
inline const std::string kSessionEnd = "[*] RDP 加速会话已断开";

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using support::freeTunnelPort;

inline uint16_t freeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A blocking accept is not woken by close(): give it a connection.
inline void wakeBlockingAccept(asio::io_context& io, const tcp::acceptor& acceptor) {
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
    // A raw stream and its connection keep each other alive until the
    // connection closes, which the stopped loop would never do.
    engine_.call([this] {
      for (auto& w : opened_) {
        if (auto s = w.lock()) s->close();
      }
    });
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
    engine_.call([&] {
      stream->setListener(raw);
      opened_.push_back(stream);
    });
    return raw;
  }

 private:
  EngineThread engine_;
  std::vector<std::weak_ptr<TlsTcpStream>> opened_;  // engine thread
  asio::ip::tcp::endpoint server_;
  std::string alpn_;
  std::shared_ptr<tls::ClientContext> ctx_;
};

enum class Path { Quic, Tcp };
inline const char* pathName(Path p) { return p == Path::Quic ? "QUIC" : "TLS/TCP"; }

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

}  // namespace velorift::test
