#include "tunnel/session_book.h"

namespace velorift {

namespace {

double secondsBetween(SessionBook::Clock::time_point a, SessionBook::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A dual-stack socket names IPv4 clients as mapped IPv6 addresses; the table
// shows them as the IPv4 addresses they are.
std::string plainPeer(std::string peer) {
  const std::string mapped = "[::ffff:";
  const size_t close = peer.find("]:");
  if (peer.rfind(mapped, 0) == 0 && close != std::string::npos &&
      peer.find('.', mapped.size()) < close) {
    return peer.substr(mapped.size(), close - mapped.size()) + peer.substr(close + 1);
  }
  return peer;
}

}  // namespace

uint64_t SessionBook::add(std::weak_ptr<const SessionSource> source, std::string peer, std::string path,
                          Clock::time_point now) {
  const uint64_t id = nextId_++;
  Entry e{source, plainPeer(std::move(peer)), std::move(path), now, {}};
  // The starting point of the first rate and of the loss window.
  if (auto s = source.lock()) e.readings.push_back({now, s->sample()});
  entries_.emplace(id, std::move(e));
  return id;
}

void SessionBook::remove(uint64_t id) { entries_.erase(id); }

std::vector<SessionInfo> SessionBook::list(Clock::time_point now) {
  std::vector<SessionInfo> rows;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto source = it->second.source.lock();
    if (!source) {
      it = entries_.erase(it);
      continue;
    }
    rows.push_back(row(it->first, it->second, source->sample(), now));
    ++it;
  }
  return rows;
}

SessionInfo SessionBook::row(uint64_t id, Entry& e, const SessionSample& s, Clock::time_point now) {
  SessionInfo r;
  r.id = id;
  r.peer = e.peer;
  r.path = e.path;
  r.seconds = secondsBetween(e.started, now);
  r.bytesToClient = s.bytesToClient;
  r.bytesFromClient = s.bytesFromClient;
  r.rttMs = s.path.rttMs;

  // Rates against the newest reading at least kRateSpan old, else the oldest.
  const Reading* base = nullptr;
  for (auto it = e.readings.rbegin(); it != e.readings.rend(); ++it) {
    base = &*it;
    if (now - it->at >= kRateSpan) break;
  }
  if (base != nullptr) {
    const double span = secondsBetween(base->at, now);
    if (span > 0) {
      r.rateToClient = static_cast<double>(s.bytesToClient - base->sample.bytesToClient) / span;
      r.rateFromClient = static_cast<double>(s.bytesFromClient - base->sample.bytesFromClient) / span;
    }
  }
  // Loss over everything kept: the oldest reading is the window's start.
  if (!e.readings.empty()) {
    const PathStats& from = e.readings.front().sample.path;
    // A connection's counts only grow; a smaller value is another carrier.
    if (s.path.packetsSent > from.packetsSent && s.path.packetsLost >= from.packetsLost) {
      r.lossPercent = 100.0 * static_cast<double>(s.path.packetsLost - from.packetsLost) /
                      static_cast<double>(s.path.packetsSent - from.packetsSent);
    }
  }

  e.readings.push_back({now, s});
  // Keep the newest reading older than kKeep as the window's start, so the
  // window covers kKeep and not less once the session is older than that.
  while (e.readings.size() > 2 && now - e.readings[1].at >= kKeep) e.readings.pop_front();
  // Polls from several pages: readings closer than a tenth of a second add
  // nothing but memory.
  if (e.readings.size() >= 3) {
    auto& prev = e.readings[e.readings.size() - 2];
    if (now - prev.at < std::chrono::milliseconds(100)) e.readings.erase(e.readings.end() - 2);
  }
  return r;
}

}  // namespace velorift
