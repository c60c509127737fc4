#pragma once
// What the engine of one tunnel run sees of the world outside it: the
// settings it serves (TunnelConfig) and a narrow context to report into (a
// log sink and the traffic counters). Never the TunnelManager that started
// it: the manager holds its own lock while it waits for the engine (Stop),
// so an engine calling back into it could wait for that lock forever.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace velorift {

// The part of the settings a run serves; fixed for the run's life.
struct TunnelConfig {
  int64_t port = 0;        // UDP port of the listener
  int64_t targetPort = 0;  // local TCP port sessions are relayed to
  std::string key;         // the access key every stream must present
};

// Traffic of every run of a tunnel, changed only by atomic addition.
struct TunnelCounters {
  std::atomic<int32_t> activeStreams{0};
  std::atomic<int64_t> bytesSent{0};  // relayed from the local port to clients
  std::atomic<int64_t> bytesRecv{0};  // relayed from clients to the local port
  // activeStreams split by the path that carries each session, indexed by
  // SessionPath (QUIC, TLS over TCP).
  std::atomic<int32_t> activeOnPath[2] = {0, 0};
};

// Owned by one run, alive until that run's engine thread has been joined.
class RunContext {
 public:
  using LogFn = std::function<void(const std::string&)>;
  RunContext(LogFn log, TunnelCounters& counters) : log_(std::move(log)), counters_(counters) {}

  void log(const std::string& line) const {
    if (log_) log_(line);
  }
  TunnelCounters& counters() { return counters_; }
  // Whether the run is still wanted: false once its Stop has begun (a socket
  // error from then on is the stop's own doing, not worth a line).
  bool wanted() const { return !stopping_.load(); }
  void markStopping() { stopping_.store(true); }

 private:
  const LogFn log_;
  TunnelCounters& counters_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velorift
