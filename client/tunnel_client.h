#pragma once
// The companion client: one QUIC connection to a Velorift tunnel, on the
// same engine as the server. Every TCP connection accepted on the listen
// address becomes one stream (preamble, reply byte, relay). Raw streams are
// there for tools and tests that need to speak the preamble themselves.
#include <asio.hpp>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"
#include "tunnel/engine_settings.h"
#include "tunnel/engine_snapshot.h"
#include "tunnel/engine_thread.h"
#include "tunnel/quic_connection.h"

namespace velorift {
class TlsTcpStream;
}

namespace velorift::client {

struct ClientOptions {
  std::string host;
  uint16_t port = 0;
  std::string key;
  std::string pinSha256;                // empty: no pin (the key proof is checked either way)
  // Older servers whose certificate does not prove the key: connect anyway,
  // with a warning on every connection.
  bool acceptUnproven = false;
  std::string alpn = tls::kAlpn;        // tests offer other protocols
  std::chrono::milliseconds connectTimeout{5000};  // also each handshake's limit
  // Networks that drop UDP: with no answer over UDP within `udpWait`, the
  // sessions go over TLS/TCP to the same port number, and QUIC is tried
  // again every `quicRetry` until it answers.
  bool tcpFallback = true;
  std::chrono::milliseconds udpWait{2000};
  std::chrono::milliseconds quicRetry{1000};
  EngineSettings engine;
};

// Splits "HOST:PORT", "[v6]:PORT"; false with a reason on bad input. Port 0
// (the system picks one) only where `allowAnyPort` says so: a listen address.
bool parseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& err,
                   bool allowAnyPort = false);

// Whether host:port can be listened on now (a listener is opened and closed
// again), so a taken port is reported before any handshake with the server.
Error checkListenAddress(const std::string& host, uint16_t port);

class RawStream;
class ForwardSession;
class ClientLink;

// The connection to the server is replaced when it is lost: the listener
// stays open, the sessions of the lost connection end, and the next local
// TCP connection starts a fresh handshake (with the pin checked again).
class TunnelClient {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Called on the engine thread after every completed handshake with the
  // SHA-256 fingerprint of the certificate the server presented.
  using ConnectedFn = std::function<void(const std::string&)>;
  TunnelClient();
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  void SetLogger(LogFn fn) { logFn_ = std::move(fn); }
  void SetConnectedHandler(ConnectedFn fn) { connectedFn_ = std::move(fn); }
  // Resolves, connects and completes the first handshake (bounded by the
  // timeout). Later handshakes happen on demand, see above.
  Error Connect(const ClientOptions& opts);
  // SHA-256 of the certificate the server presented on the latest handshake.
  std::string ServerFingerprint() const;
  // Completed handshakes so far (1 after Connect; more after reconnects).
  int Handshakes() const;
  // Handshakes in which the server took 0-RTT data (a ticket of its run).
  int EarlyDataHandshakes() const;
  // Replaces the current connection now (its sessions end) and waits for
  // the new handshake.
  Error Reconnect();
  // Moves the current connection (and any extra ones) to new local sockets,
  // as when the machine changed networks: same connections, their sessions
  // go on, the server validates the new path. Done on its own when a socket
  // fails or its address goes away; an error when the current one cannot move.
  Error Migrate();
  // Accepts TCP connections on host:port; `bound` receives the actual port.
  Error Listen(const std::string& host, uint16_t port, uint16_t* bound = nullptr);
  // True while a connection is up (or the TLS/TCP path serves); `reason`
  // tells why the last one ended.
  bool Connected(std::string* reason = nullptr);
  // True while new sessions go over TLS/TCP because UDP gets no answer.
  bool OnTcpPath() const { return onTcpPath_.load(); }
  // Blocks until the current connection ends or the timeout passes.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Blocks until no local connection is carried any more (every session
  // over, its stream closed in both directions) or the timeout passes; false
  // on timeout. Before Close, so the last sessions end in order.
  bool WaitSessionsEnded(std::chrono::milliseconds timeout);

  // Streams on the current connection (null when there is none).
  std::shared_ptr<RawStream> OpenRawStream();
  bool SendUniStream(const std::string& data);
  // The current connection's engine state (tests); zeros without one.
  EngineSnapshot EngineState();
  void Close();

 private:
  friend class ForwardSession;
  friend class ClientLink;
  void log(const std::string& line) const {
    if (logFn_) logFn_(line);
  }
  // Engine thread: a new connection with a fresh socket; an error when it
  // could not even be started.
  Error startLink();
  EngineSettings linkSettings() const;
  void onLinkUp(ClientLink& link);
  void onLinkDown(ClientLink& link, const std::string& reason);
  void onLinkCredit(ClientLink& link);
  void onLinkStreamClosed(ClientLink& link);
  void closeIdleExtras();
  bool isExtra(const ClientLink& link) const;
  void accept();
  std::shared_ptr<QuicStream> openStreamSomewhere();
  void openPending();
  void abandonWaiting();
  bool sessionsEnded();
  void shutdownEngine();
  // The TCP path: entered when UDP stays unanswered, left when QUIC answers.
  void armUdpWait();
  void fallBackToTcp(const std::string& why);
  void enterTcpPath(const std::string& why);
  void retryQuicBeforeTcp(const std::string& why, std::chrono::steady_clock::duration probeTime);
  void onLinkUnreachable(ClientLink& link);
  void scheduleQuicRetry();
  void startTcpSession(const std::shared_ptr<ForwardSession>& session);

  LogFn logFn_;
  ConnectedFn connectedFn_;
  ClientOptions opts_;
  EngineThread engine_;
  platform::SockAddr remote_;
  std::shared_ptr<tls::ClientContext> tlsCtx_;
  std::shared_ptr<ClientLink> link_;  // the current connection, up or in its handshake
  // More connections to the same server, opened when the current one had no
  // stream left for a new session; each closes once it carries none.
  std::vector<std::shared_ptr<ClientLink>> extraLinks_;
  asio::ip::tcp::acceptor acceptor_;
  std::deque<std::shared_ptr<ForwardSession>> waitingForStream_;  // in arrival order
  std::vector<std::weak_ptr<ForwardSession>> sessions_;  // every live one, ended at shutdown
  std::vector<std::weak_ptr<TlsTcpStream>> rawTcpStreams_;  // OpenRawStream on the TCP path, closed at shutdown
  bool shuttingDown_ = false;
  bool idleCheckPosted_ = false;
  asio::ip::tcp::endpoint tcpServer_;
  bool onTcp_ = false;  // engine thread; onTcpPath_ mirrors it for others
  bool probing_ = false;  // engine thread: a TCP probe is under way
  bool quicAnswered_ = false;  // engine thread: QUIC has been up with this server
  std::chrono::steady_clock::time_point linkStarted_;  // engine thread: the current attempt's start
  std::chrono::steady_clock::duration quicHandshake_{};  // engine thread: the latest attempt's time to come up
  std::atomic<bool> onTcpPath_{false};
  asio::steady_timer udpWaitTimer_;
  asio::steady_timer quicRetryTimer_;

  mutable std::mutex mu_;  // guards the connection state below for other threads
  std::condition_variable cv_;
  bool handshakeDone_ = false;
  bool closed_ = false;
  int handshakes_ = 0;
  int earlyDataHandshakes_ = 0;
  std::optional<ngtcp2_transport_params> earlyParams_;  // engine thread
  std::string closeReason_;
  std::string tcpProbeError_;  // why the TCP path's probe failed, for Connect
  std::string fingerprint_;
};

// A stream driven from another thread: blocking calls, engine-thread work.
class RawStream : public StreamListener, public std::enable_shared_from_this<RawStream> {
 public:
  RawStream(EngineThread& engine, std::shared_ptr<SessionStream> stream) : engine_(engine), stream_(std::move(stream)) {}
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
  EngineThread& engine_;
  std::shared_ptr<SessionStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool ended_ = false;
  bool aborted_ = false;
};

}  // namespace velorift::client
