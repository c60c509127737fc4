#pragma once
// The tunnel service: one QUIC listener per run, a stream handler per stream,
// and the traffic counters that outlive every run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/session_stream.h"
#include <vector>

#include "common/error.h"
#include "settings/config.h"
#include "tunnel/engine_settings.h"
#include "tunnel/engine_snapshot.h"
#include "tunnel/run_context.h"
#include "tunnel/session_book.h"

namespace velorift {

class QuicServer;  // the engine of one run (quic_endpoint.h)

struct TunnelMetrics {
  int64_t sent = 0;    // bytes relayed from the local port to clients
  int64_t recv = 0;    // bytes relayed from clients to the local port
  int active = 0;      // sessions now relaying
  // `active` by the path that carries each session.
  int activeQuic = 0;
  int activeTcp = 0;
};

class TunnelManager {
 public:
  using LogFn = std::function<void(const std::string&)>;

  TunnelManager();
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Opens the listener on cfg.TunnelPort with a fresh certificate. The run
  // reads AuthKey and TargetPort from the record it was started with, and
  // runs its connections with `es`.
  Error Start(const Config& cfg, const EngineSettings& es = {});
  // Ends the run: releases the UDP port at once; sessions wind down and log
  // their own end. No effect when stopped.
  void Stop();
  bool IsRunning();
  // Set before Start: each run logs through the hook it was started with.
  // It must be safe for concurrent calls.
  void SetLogger(LogFn fn);
  TunnelMetrics GetMetrics() const;
  // The current run's engine state (tests and diagnostics); empty when
  // stopped.
  std::optional<EngineSnapshot> EngineState();
  // The current run's relaying sessions, oldest first; empty when stopped.
  std::vector<SessionInfo> Sessions();

  // Hands one line to the hook; dropped without a hook.
  void log(const std::string& line) const;

 private:
  // One run: its engine and the context it reports into, which outlives
  // the engine's thread (declared first, destroyed last).
  struct Run {
    std::unique_ptr<RunContext> context;
    std::shared_ptr<QuicServer> server;
  };

  TunnelCounters counters_;  // every run's sessions add to them
  std::mutex mu;  // guards running and the runs
  bool running = false;
  std::shared_ptr<QuicServer> listener;  // the current (or last) run
  LogFn logFn;
  // Runs whose engine threads have not been joined yet (guarded by mu).
  std::vector<Run> pastRuns_;
  void reapFinishedRuns();
};

}  // namespace velorift
