#include "tunnel/parity_send.h"

namespace velorift {

ParitySend::ParitySend(const ParityLimits& limits)
    : limits_(limits), budget_(limits.budgetBytesPerSecond, limits.budgetBurstBytes) {}

size_t ParitySend::groupSize(double loss) {
  // The chance that a group of k and its parity lose two is about
  // (k+1)k/2 p^2: 0.75 % for 2 at 5 %, 0.1 % for 4 at 1 %. Most groups are
  // a write's short tail anyway (1.9 members on average on a busy screen),
  // so pairs cost little more than threes and let through a third fewer
  // losses.
  if (loss < ParityLimits::kMinLoss) return 0;
  if (loss < 0.02) return 4;
  if (loss < 0.04) return 3;
  return 2;
}

void ParitySend::beginWrite(double loss, bool handshakeDone) {
  // The group size holds for a whole run: the room left in its packets
  // depends on it.
  if (runWrites_ == 0) k_ = limits_.enabled && handshakeDone ? groupSize(loss) : 0;
}

void ParitySend::packetWritten(const uint8_t* data, size_t len, size_t cidLen, const platform::SockAddr& local,
                               const platform::SockAddr& remote, uint8_t ecn) {
  if (!protecting()) return;
  if (++runPackets_ > ParityLimits::kMaxRunPackets) {
    bulk_ = true;
    ++bulkRuns_;
    group_.clear();
    ready_.clear();
    return;
  }
  if (!group_.empty() && !(local == local_ && remote == remote_ && ecn == ecn_)) close();
  if (!group_.accepts(data, len, cidLen)) {
    close();
    if (!group_.accepts(data, len, cidLen)) return;  // a long-header packet
  }
  if (group_.empty()) {
    local_ = local;
    remote_ = remote;
    ecn_ = ecn;
  }
  group_.add(data, len, cidLen);
  if (group_.size() >= k_) close();
}

void ParitySend::close() {
  if (group_.empty()) return;
  ready_.push_back(Datagram{{group_.parity(), local_, remote_, ecn_}, group_.size()});
  group_.clear();
}

void ParitySend::endRun() {
  group_.clear();
  ready_.clear();
  runPackets_ = runWrites_ = runStreamPackets_ = 0;
  bulk_ = false;
  k_ = 0;
}

std::vector<ParitySend::Datagram> ParitySend::endWrite(const WriteSummary& w, bool copied, uint64_t cwnd) {
  ++runWrites_;
  runStreamPackets_ += w.streamPackets;
  std::vector<Datagram> out;
  if (protecting()) {
    if ((copied && runWrites_ == 1) || runStreamPackets_ == 0) {
      // The copies cover the whole run, or it carried no stream data (ACKs:
      // the next one says the same).
      group_.clear();
      ready_.clear();
    } else {
      if (w.applicationLimited) close();
      out = takeReady(w.now, w.cwndLeft, cwnd);
    }
  }
  if (w.applicationLimited) endRun();
  return out;
}

std::vector<ParitySend::Datagram> ParitySend::takeReady(ngtcp2_tstamp now, uint64_t cwndLeft, uint64_t cwnd) {
  std::vector<Datagram> out;
  uint64_t room = k_ > 0 ? cwndLeft + cwnd / k_ : cwndLeft;
  for (auto& d : ready_) {
    if (d.data.size() > room) {
      ++refusedWindow_;
      continue;
    }
    if (!budget_.take(d.data.size(), now)) {
      ++refusedBudget_;
      continue;
    }
    room -= d.data.size();
    ++sent_;
    bytesSent_ += d.data.size();
    covered_ += d.members;
    out.push_back(std::move(d));
  }
  ready_.clear();
  return out;
}

}  // namespace velorift
