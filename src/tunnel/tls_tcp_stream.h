#pragma once
// One TLS connection over TCP carrying one session: the TCP path for
// networks that drop UDP. To the stream handler and the relay it is a
// SessionStream like a QUIC stream; used by the server's TCP listener and
// by the client's TCP path. Engine thread only.
//
// Reading: the socket is read only while the listener holds fewer than
// kHeldHigh bytes it has not passed on (the TCP window is the back-pressure,
// as a QUIC stream's flow-control window is). The peer's close_notify is the
// end of its direction (FIN); its TCP end without one, a TLS error or a reset
// is an abort. Writing: bytes are encrypted as they are queued, and the
// writer pauses while more than kSendHigh bytes wait for the socket.
// finish() sends close_notify and then shuts the socket's sending side.
//
// The socket closes once both directions are over; a peer that never ends
// its side is given kLinger after ours ended (nothing keeps a refused or
// finished connection open longer).
#include <asio.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/session_stream.h"
#include "tunnel/tls/tls_backend.h"

namespace velorift {

class TlsTcpStream final : public SessionStream, public std::enable_shared_from_this<TlsTcpStream> {
 public:
  static constexpr size_t kHeldHigh = 256 * 1024;
  static constexpr size_t kSendHigh = 256 * 1024;
  static constexpr size_t kSendLow = 64 * 1024;
  static constexpr auto kLinger = std::chrono::seconds(5);

  // Empty `error`: the handshake is done and the stream is ready for its
  // session. Otherwise why it failed (the stream has closed itself).
  using HandshakeDone = std::function<void(const std::string& error)>;

  TlsTcpStream(asio::ip::tcp::socket socket, std::unique_ptr<tls::TlsStream> tls);
  ~TlsTcpStream() override;

  // Runs the TLS handshake within `limit`; `done` is called once.
  void startHandshake(std::chrono::milliseconds limit, HandshakeDone done);
  // Called once when the socket has closed (for the owner's bookkeeping).
  void onClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
  // Closes the socket at once (the run stops); the listener sees an abort.
  void close();
  bool isClosed() const { return closed_; }
  tls::TlsStream& tls() { return *tls_; }

  // SessionStream
  SessionPath path() const override { return SessionPath::Tcp; }
  void setListener(std::shared_ptr<StreamListener> listener) override;
  void detachListener() override;
  bool write(Chunk chunk) override;
  using SessionStream::write;
  void finish() override;
  bool sendQueueFull() const override { return queued_ >= kSendHigh; }
  std::string peerAddress() const override { return peer_; }
  void consumed(size_t n) override;
  void discarded(size_t n) override { consumed(n); }
  void stopReading() override;

 private:
  void waitReadable();
  void onReadable(const asio::error_code& ec);
  void process();
  void deliver(const std::string& plain, bool fin);
  void abortRead();
  void flush();
  void writeNext();
  void onWritten(const asio::error_code& ec);
  void endWrite();
  void maybeClose();
  void failHandshake(const std::string& why);

  asio::ip::tcp::socket socket_;
  std::unique_ptr<tls::TlsStream> tls_;
  std::string peer_;
  asio::steady_timer timer_;  // handshake limit, then the linger
  HandshakeDone handshakeDone_;
  std::function<void()> onClosed_;
  bool handshaking_ = false;
  bool closed_ = false;

  std::shared_ptr<StreamListener> listener_;
  bool hasListener_ = false;
  std::string early_;  // plaintext before a listener was attached
  bool earlyFin_ = false;
  bool earlyAbort_ = false;
  size_t held_ = 0;     // delivered, not yet consumed or discarded
  bool waiting_ = false;  // a readiness wait is pending
  bool readEnded_ = false;
  bool stopReading_ = false;

  std::deque<std::string> outq_;  // ciphertext for the socket
  size_t queued_ = 0;
  bool writing_ = false;
  bool finQueued_ = false;
  bool writeEnded_ = false;
  bool wantWritable_ = false;
  bool lingering_ = false;
};

// Client side: connects to `server` over TCP and runs the TLS handshake,
// both within `limit`; `done` receives the ready stream, or null and why.
using TlsTcpConnected = std::function<void(std::shared_ptr<TlsTcpStream> stream, const std::string& error)>;
void connectTlsTcp(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                   const std::shared_ptr<tls::ClientContext>& ctx, const std::string& alpn,
                   std::chrono::milliseconds limit, TlsTcpConnected done);
// Whether the server at `server` answers over TLS/TCP and passes the trust
// check, without a session: empty when it does, else why not (the trust
// check's own words when it refused). `fingerprint` gets the certificate's.
using TlsTcpProbed = std::function<void(const std::string& error, const std::string& certDer)>;
void probeTlsTcp(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                 const std::shared_ptr<tls::ClientContext>& ctx, const std::string& alpn,
                 std::chrono::milliseconds limit, TlsTcpProbed done);

// "host:port", "[v6]:port", with IPv4-mapped addresses as plain IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace velorift
