#pragma once
// The companion client: one QUIC connection to a Velorift tunnel, on the
// same engine as the server. Every TCP connection accepted on the listen
// address becomes one stream (preamble, reply byte, relay). Raw streams are
// there for tools and tests that need to speak the preamble themselves.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/udp.h"
#include "tunnel/quic_connection.h"

namespace velorift::client {

struct ClientOptions {
  std::string host;
  uint16_t port = 0;
  std::string key;
  std::string pinSha256;                // empty: accept any certificate
  std::string alpn = tls::kAlpn;        // tests offer other protocols
  std::chrono::milliseconds connectTimeout{5000};
};

// Splits "HOST:PORT", "[v6]:PORT"; false with a reason on bad input.
bool parseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& err);

class RawStream;
class ForwardSession;

class TunnelClient : public ConnectionOwner {
 public:
  using LogFn = std::function<void(const std::string&)>;
  TunnelClient();
  ~TunnelClient() override;
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  void SetLogger(LogFn fn) { logFn_ = std::move(fn); }
  // Resolves, connects and completes the handshake (bounded by the timeout).
  Error Connect(const ClientOptions& opts);
  // SHA-256 of the certificate the server presented.
  std::string ServerFingerprint() const { return fingerprint_; }
  // Accepts TCP connections on host:port; `bound` receives the actual port.
  Error Listen(const std::string& host, uint16_t port, uint16_t* bound = nullptr);
  // True until the QUIC connection has ended; `reason` tells why it ended.
  bool Connected(std::string* reason = nullptr);
  // Blocks until the connection ends or the timeout passes.
  bool WaitClosed(std::chrono::milliseconds timeout);

  std::shared_ptr<RawStream> OpenRawStream();
  bool SendUniStream(const std::string& data);
  void Close();

  // ConnectionOwner (engine thread)
  void addConnectionId(const ngtcp2_cid&, QuicConnection&) override {}
  void removeConnectionId(const ngtcp2_cid&) override {}
  void onHandshakeCompleted(QuicConnection& conn) override;
  void onRemoteStream(QuicConnection&, const std::shared_ptr<QuicStream>&) override {}
  void onStreamCredit(QuicConnection&) override;
  void onConnectionClosed(QuicConnection& conn) override;
  platform::UdpSendResult sendDatagrams(const platform::SockAddr& remote, const platform::SockAddr* local,
                                        uint8_t ecn, const uint8_t* data, size_t len, size_t segment,
                                        size_t& sent) override;
  void waitWritable(QuicConnection& conn) override;

 private:
  friend class ForwardSession;
  void log(const std::string& line) const {
    if (logFn_) logFn_(line);
  }
  template <typename Fn>
  auto runOnEngine(Fn fn) -> decltype(fn());
  void waitReadable();
  void accept();
  void openPending();
  void shutdownEngine();

  LogFn logFn_;
  ClientOptions opts_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  asio::ip::udp::socket socket_;
  platform::SockAddr local_, remote_;
  platform::UdpRecvBatch batch_;
  std::shared_ptr<QuicConnection> conn_;
  asio::ip::tcp::acceptor acceptor_;
  std::set<std::shared_ptr<ForwardSession>> waitingForStream_;
  std::string fingerprint_;

  std::mutex mu_;  // guards the connection state below for other threads
  std::condition_variable cv_;
  bool handshakeDone_ = false;
  bool closed_ = false;
  std::string closeReason_;
};

// A stream driven from another thread: blocking calls, engine-thread work.
class RawStream : public StreamListener, public std::enable_shared_from_this<RawStream> {
 public:
  RawStream(asio::io_context& io, std::shared_ptr<QuicStream> stream) : io_(io), stream_(std::move(stream)) {}
  bool Write(const std::string& data);
  void Finish();
  // Waits until `n` bytes arrived, the stream ended or the timeout passed;
  // returns everything received so far.
  std::string Read(size_t n, std::chrono::milliseconds timeout);
  // Waits for the end of the peer's direction (FIN or abort).
  bool WaitEnd(std::chrono::milliseconds timeout);
  bool Aborted();

  void onStreamData(const uint8_t* data, size_t len, bool fin) override;
  void onStreamAbort() override;
  void onStreamWritable() override {}

 private:
  asio::io_context& io_;
  std::shared_ptr<QuicStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool ended_ = false;
  bool aborted_ = false;
};

}  // namespace velorift::client
