#pragma once
// The receiving side of parity repair (parity_datagram.h): keeps the
// datagrams that arrived lately and, when a parity datagram names a group of
// which exactly one is missing, rebuilds that one for QUIC to read. One per
// connection, engine thread.
//
// Nothing is kept until the peer sends parity, and nothing again once it has
// sent none for kQuiet: a peer that never protects anything costs nothing.
// The datagrams kept are a ring of the last kKept; a group's members go out
// just before its parity (the sender sends it after them), so a short ring
// holds them.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velorift {

class ParityRepair {
 public:
  static constexpr size_t kKept = 128;
  static constexpr ngtcp2_duration kQuiet = 5 * NGTCP2_SECONDS;

  // A datagram that arrived (not a parity datagram).
  void received(const uint8_t* d, size_t len, ngtcp2_tstamp now);
  // A parity datagram: true with the missing member in `out` when exactly
  // one is missing and it could be rebuilt.
  bool repair(const uint8_t* d, size_t len, ngtcp2_tstamp now, std::vector<uint8_t>& out);

  // Counters: parity datagrams seen, members rebuilt, groups that lost more
  // than the parity can restore.
  uint64_t paritySeen() const { return seen_; }
  uint64_t rebuilt() const { return rebuilt_; }
  uint64_t beyondRepair() const { return beyond_; }

 private:
  struct Kept {
    uint32_t fingerprint = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Kept> ring_;
  size_t next_ = 0;
  ngtcp2_tstamp lastParity_ = 0;  // 0: none seen (nothing is kept)
  uint64_t seen_ = 0, rebuilt_ = 0, beyond_ = 0;
};

}  // namespace velorift
