#pragma once
// The control API's connections, held by one event thread instead of a thread
// each. A connection reaches a request thread only with one whole request in
// hand, so idle, slow and never-finished clients cost a few hundred bytes and
// no thread; past the cap the connection waiting longest is closed. Requests
// that take the service lock run on a thread of their own, so status and log
// polls never queue behind a toggle or a port change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "control/request_framing.h"

namespace velorift {

struct FrontSettings {
  std::size_t maxConnections = 256;
  std::chrono::milliseconds idleTimeout{3000};     // no request under way
  std::chrono::milliseconds requestTimeout{5000};  // from a request's first byte to its last
  std::chrono::milliseconds writeTimeout{5000};    // an answer the client does not read
  std::chrono::milliseconds lingerTimeout{1000};   // reading what a closed exchange still sends
  int requestThreads = 2;                          // plus one for the service-lock requests
  RequestLimits limits;
};

// Serves one complete request (its raw bytes) on a request thread: returns
// the raw answer and sets `close` when the connection must end after it.
using ServeRequest = std::function<std::string(const std::string& request, bool& close)>;

class ConnectionFront {
 public:
  ConnectionFront(ServeRequest serve, FrontSettings settings = {});
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  // Listens on 127.0.0.1:port (0: a port the system picks). Returns the port
  // listened on, or 0 with the reason.
  std::pair<int, Error> listen(int port);
  // Starts the event thread.
  void start();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorift
