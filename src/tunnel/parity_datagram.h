#pragma once
// One parity datagram over a group of QUIC datagrams, for repair without a
// round trip (parity_send.h decides what is protected, parity_repair.h
// rebuilds). Both ends of a tunnel are ours; this lives beneath QUIC, on the
// encrypted datagrams as they go on the wire, so a rebuilt datagram is the
// very one that was lost and QUIC takes it as if it had arrived (its packet
// protection still decides whether it is genuine).
//
// Layout, a long header of a version reserved for greasing (RFC 9000
// section 15: no QUIC stack takes it for one it speaks, so a peer drops it
// unread, and the first byte alone could not tell it apart: ngtcp2 greases
// the fixed bit of its short headers):
//   [0]            0xc0
//   [1, 5)         kVersion
//   [5]            L, the length of the members' destination connection ID
//   [6, 6+L)       that ID (all members share it; the server routes by it)
//   [6+L, 6+L+M)   XOR of the members' bytes from 1+L on, each zero-padded
//                  to M, the longest member's length less 1+L
//   trailer        per member its last four bytes (the tail of its AEAD tag:
//                  which received datagrams belong), the XOR of the members'
//                  lengths (2 B) and of their first bytes (1 B), and the
//                  member count k (1 B)
// A group's parity is its longest member plus overhead(k) bytes; the sender
// leaves that much room in each member so the parity fits the path.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velorift::parity {

constexpr uint32_t kVersion = 0x5a6a7a8a;
constexpr size_t kMaxMembers = 8;
constexpr size_t kMaxCidLen = 20;
constexpr size_t kHeader = 6;  // up to the connection ID

constexpr size_t overhead(size_t members) { return kHeader - 1 + 4 * members + 4; }

inline bool isParity(const uint8_t* d, size_t len) {
  return len > kHeader && (d[0] & 0x80) != 0 && d[1] == (kVersion >> 24 & 0xff) && d[2] == (kVersion >> 16 & 0xff) &&
         d[3] == (kVersion >> 8 & 0xff) && d[4] == (kVersion & 0xff);
}
// The connection ID a parity datagram names (false if it is too short).
bool connectionId(const uint8_t* d, size_t len, const uint8_t*& cid, size_t& cidLen);

// The last four bytes of a datagram (which members a parity names).
uint32_t fingerprint(const uint8_t* d, size_t len);

// A group being built, member by member.
class Group {
 public:
  void clear();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether a datagram may join: a short-header packet at least 1+cidLen+4
  // bytes long with the connection ID of the members so far.
  bool accepts(const uint8_t* d, size_t len, size_t cidLen) const;
  void add(const uint8_t* d, size_t len, size_t cidLen);
  // The parity datagram of the members so far.
  std::vector<uint8_t> parity() const;

 private:
  size_t count_ = 0;
  size_t cidLen_ = 0;
  uint8_t cid_[kMaxCidLen] = {};
  std::vector<uint8_t> xor_;  // bytes 1+L on
  uint16_t lenXor_ = 0;
  uint8_t firstXor_ = 0;
  uint32_t fingerprints_[kMaxMembers] = {};
};

// A parity datagram read back. `payload`/`payloadLen`: the XOR of the
// members' bytes from 1+cidLen on.
struct Parsed {
  const uint8_t* cid = nullptr;
  size_t cidLen = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLen = 0;
  uint32_t fingerprints[kMaxMembers] = {};
  size_t members = 0;
  uint16_t lenXor = 0;
  uint8_t firstXor = 0;
};
// False for anything malformed.
bool parse(const uint8_t* d, size_t len, Parsed& out);

// Rebuilds the one member missing from `have` (the others' bytes, in any
// order), whose fingerprint is `missing`, into `out`; false when the result
// cannot be that member (the datagrams held were not the members named).
bool rebuild(const Parsed& p, const std::vector<std::pair<const uint8_t*, size_t>>& have, uint32_t missing,
             std::vector<uint8_t>& out);

}  // namespace velorift::parity
