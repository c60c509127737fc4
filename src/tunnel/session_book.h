#pragma once
// The run's book of relaying sessions, for the operator's session table:
// who, over which path, for how long, how much, and how the path behaves.
// Engine thread only. Rates and loss are computed from samples taken when
// the book is read, so nothing is counted per byte beyond the relay's own
// totals, and no timer runs for it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/path_stats.h"

namespace velorift {

// One reading of a live session.
struct SessionSample {
  int64_t bytesToClient = 0;    // from the local port towards the client
  int64_t bytesFromClient = 0;  // from the client to the local port
  PathStats path;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual SessionSample sample() const = 0;
};

// One row of the session table.
struct SessionInfo {
  uint64_t id = 0;
  std::string peer;  // the client's address as "host:port"
  std::string path;  // "quic", or "tcp" for TLS over TCP
  double seconds = 0;  // since the relay began
  int64_t bytesToClient = 0;
  int64_t bytesFromClient = 0;
  double rateToClient = 0;    // bytes per second over the latest window
  double rateFromClient = 0;
  double rttMs = 0;
  // Share of this side's packets declared lost over the kept window (the
  // whole life of the session until a window exists); -1 when no packet
  // was sent in it.
  double lossPercent = -1;
};

class SessionBook {
 public:
  using Clock = std::chrono::steady_clock;

  // Rates span at least this long when samples allow (a newer pair is too
  // noisy); samples older than kKeep are dropped, which bounds the loss window.
  static constexpr std::chrono::milliseconds kRateSpan{900};
  static constexpr std::chrono::seconds kKeep{10};

  // Registers a session; its row lasts until `remove` or until the source
  // is gone.
  uint64_t add(std::weak_ptr<const SessionSource> source, std::string peer, std::string path, Clock::time_point now);
  void remove(uint64_t id);
  // The rows, oldest session first.
  std::vector<SessionInfo> list(Clock::time_point now);
  size_t size() const { return entries_.size(); }

 private:
  struct Reading {
    Clock::time_point at;
    SessionSample sample;
  };
  struct Entry {
    std::weak_ptr<const SessionSource> source;
    std::string peer, path;
    Clock::time_point started;
    std::deque<Reading> readings;  // oldest first, the first one at `started`
  };
  static SessionInfo row(uint64_t id, Entry& e, const SessionSample& now, Clock::time_point at);

  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace velorift
