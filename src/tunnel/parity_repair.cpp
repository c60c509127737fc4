/*
 * Looks up a parity datagram's members among recent datagrams and has the one it lacks rebuilt.
 * repair sets lastParity_, and received keeps datagrams from then on, so a connection's first
 * parity finds an empty ring and, if it names several members, counts in beyond_.
 */
#include "tunnel/parity_repair.h"

#include "tunnel/parity_datagram.h"

namespace velorift {

void ParityRepair::received(const uint8_t* d, size_t len, ngtcp2_tstamp now) {
  if (lastParity_ == 0) return;
  if (now > lastParity_ + kQuiet) {
    // The peer stopped protecting: let the memory go.
    lastParity_ = 0;
    ring_.clear();
    ring_.shrink_to_fit();
    next_ = 0;
    return;
  }
  // While the ring fills, the slot just added is the one at next_, which is why clearing the ring
  // must reset next_ as well. Once it is full, the oldest datagram is overwritten.
  if (ring_.size() < kKept) ring_.emplace_back();
  Kept& k = ring_[next_];
  next_ = (next_ + 1) % kKept;
  k.fingerprint = parity::fingerprint(d, len);
  k.bytes.assign(d, d + len);
}

bool ParityRepair::repair(const uint8_t* d, size_t len, ngtcp2_tstamp now, std::vector<uint8_t>& out) {
  parity::Parsed p;
  if (!parity::parse(d, len, p)) return false;
  ++seen_;
  lastParity_ = now;
  std::vector<std::pair<const uint8_t*, size_t>> have;
  uint32_t missing = 0;
  size_t missingCount = 0;
  // Each kept datagram stands for one member at most: two members named
  // alike are two datagrams.
  std::vector<bool> used(ring_.size(), false);
  for (size_t i = 0; i < p.members; ++i) {
    size_t found = ring_.size();
    for (size_t j = 0; j < ring_.size() && found == ring_.size(); ++j) {
      if (!used[j] && ring_[j].fingerprint == p.fingerprints[i] && !ring_[j].bytes.empty()) found = j;
    }
    if (found < ring_.size()) {
      used[found] = true;
      // These pointers hold because nothing changes ring_ before rebuild has read them.
      have.emplace_back(ring_[found].bytes.data(), ring_[found].bytes.size());
    } else {
      missing = p.fingerprints[i];
      ++missingCount;
    }
  }
  if (missingCount == 0) return false;
  if (missingCount > 1) {
    ++beyond_;
    return false;
  }
  if (!parity::rebuild(p, have, missing, out)) return false;
  ++rebuilt_;
  return true;
}

}  // namespace velorift
