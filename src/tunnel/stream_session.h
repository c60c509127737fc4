#pragma once
// handleStream: one bidirectional stream from preamble to the end of its
// relay. States: reading preamble -> (refused | connecting) -> relaying ->
// ended. Everything runs on the engine thread; each step is one member.
//
// Lifetime: the session lives while something can still call it: the
// stream it listens to (until the stream closes or the session detaches),
// a pending timer or connect handler, and then the relay, which keeps it
// until both directions are over.
#include <asio.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tunnel/preamble.h"
#include "tunnel/session_stream.h"
#include "tunnel/relay.h"
#include "tunnel/refusal_brake.h"
#include "tunnel/run_context.h"
#include "tunnel/session_book.h"

namespace velorift {

// What a run gives each of its stream handlers.
struct SessionContext {
  asio::io_context& io;
  RunContext& run;  // outlives the engine thread the sessions run on
  TunnelConfig cfg;
  RefusalBrake brake{};  // failed key checks per client address
  SessionBook book{};    // the sessions now relaying
};

void handleStream(const std::shared_ptr<SessionStream>& stream, const std::shared_ptr<SessionContext>& ctx);

class StreamSession : public StreamListener,
                      public RelayOwner,
                      public SessionSource,
                      public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(std::shared_ptr<SessionStream> stream, std::shared_ptr<SessionContext> ctx);
  void start();

  void onStreamData(const uint8_t* data, size_t len, bool fin) override;
  void onStreamAbort() override;
  void onStreamWritable() override;
  void onRelayEnded() override;
  SessionSample sample() const override;

 private:
  enum class State { ReadingPreamble, Connecting, Relaying, Ended };

  void onPreambleDeadline();
  void failPreamble();
  void checkKey();
  void connectTarget();
  void onConnectTimeout();
  void onConnected(const asio::error_code& ec);
  void startRelay();
  void leave();
  void dropEarly();

  std::shared_ptr<SessionStream> stream_;
  std::shared_ptr<SessionContext> ctx_;
  State state_ = State::ReadingPreamble;
  PreambleParser preamble_;
  asio::steady_timer timer_;  // preamble deadline, then the connect limit
  asio::ip::tcp::socket tcp_;  // handed to the relay once connected
  std::string targetAddr_;
  std::shared_ptr<Relay> relay_;
  uint64_t bookId_ = 0;  // its row in the session book while relaying

  // Bytes behind the preamble, held until the relay starts.
  std::vector<uint8_t> early_;
  bool streamEnded_ = false;  // FIN or abort seen on the receiving direction
  bool streamAborted_ = false;
  bool connectTimedOut_ = false;
};

}  // namespace velorift
