#pragma once
// handleStream: one bidirectional stream from preamble to the end of its
// relay. States: reading preamble -> (refused | connecting) -> relaying ->
// ended. Everything runs on the engine thread; each step is one member.
#include <asio.hpp>

#include <memory>
#include <string>
#include <vector>

#include "settings/config.h"
#include "tunnel/preamble.h"
#include "tunnel/quic_stream.h"
#include "tunnel/refusal_brake.h"

namespace velorift {

class TunnelManager;

// What a run gives each of its stream handlers.
struct RunContext {
  asio::io_context& io;
  TunnelManager& tunnel;
  Config cfg;  // the run's copy: AuthKey and TargetPort never change during it
  RefusalBrake brake{};  // failed key checks per client address
};

void handleStream(const std::shared_ptr<QuicStream>& stream, const std::shared_ptr<RunContext>& run);

class StreamSession : public StreamListener, public std::enable_shared_from_this<StreamSession> {
 public:
  static constexpr size_t kRelayBufferSize = 32768;

  StreamSession(std::shared_ptr<QuicStream> stream, std::shared_ptr<RunContext> run);
  void start();

  void onStreamData(const uint8_t* data, size_t len, bool fin) override;
  void onStreamAbort() override;
  void onStreamWritable() override;

 private:
  enum class State { ReadingPreamble, Connecting, Relaying, Ended };

  void onPreambleDeadline();
  void failPreamble();
  void checkKey();
  void connectTarget();
  void onConnectTimeout();
  void onConnected(const asio::error_code& ec);
  void startRelays();
  void leave();

  // stream -> TCP
  void queueToTcp(const uint8_t* data, size_t len);
  void writeTcp();
  void onTcpWritten(const asio::error_code& ec, size_t n);
  void stopStreamToTcp();
  // TCP -> stream
  void readTcp();
  void onTcpRead(const asio::error_code& ec, size_t n);
  void stopTcpToStream();
  void endSessionIfDone();

  std::shared_ptr<QuicStream> stream_;
  std::shared_ptr<RunContext> run_;
  std::shared_ptr<StreamSession> self_;  // alive until the handler leaves
  State state_ = State::ReadingPreamble;
  PreambleParser preamble_;
  asio::steady_timer timer_;  // preamble deadline, then the connect limit
  asio::ip::tcp::socket tcp_;
  std::string targetAddr_;

  bool streamEnded_ = false;  // FIN or abort seen on the receiving direction
  bool streamAborted_ = false;
  bool connectTimedOut_ = false;
  std::vector<uint8_t> tcpPending_;   // read from the stream, not yet handed to TCP
  std::vector<uint8_t> tcpInflight_;  // being written to TCP
  bool tcpWriting_ = false;
  bool streamToTcpDone_ = false;
  bool tcpToStreamDone_ = false;
  bool tcpReading_ = false;
  bool tcpPaused_ = false;  // back-pressure from the stream's send queue
};

}  // namespace velorift
