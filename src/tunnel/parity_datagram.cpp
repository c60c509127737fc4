/*
 * Turns a group of QUIC datagrams into one XOR datagram and gets a lost member back out of it. The
 * sender asks Group::accepts before each add, then takes parity and clears the group. The receiver
 * calls parse, matches the fingerprints with datagrams it holds and passes those to rebuild.
 * Parsed points into the datagram it was read from, so that buffer must outlive it.
 */
#include "tunnel/parity_datagram.h"

#include <algorithm>
#include <cstring>

namespace velorift::parity {

uint32_t fingerprint(const uint8_t* d, size_t len) {
  if (len < 4) return 0;
  const uint8_t* t = d + len - 4;
  return static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 | static_cast<uint32_t>(t[2]) << 8 | t[3];
}

bool connectionId(const uint8_t* d, size_t len, const uint8_t*& cid, size_t& cidLen) {
  if (!isParity(d, len) || d[5] > kMaxCidLen || len < kHeader + d[5]) return false;
  cid = d + kHeader;
  cidLen = d[5];
  return true;
}

void Group::clear() {
  count_ = 0;
  cidLen_ = 0;
  xor_.clear();
  lenXor_ = 0;
  firstXor_ = 0;
}

bool Group::accepts(const uint8_t* d, size_t len, size_t cidLen) const {
  // add checks nothing itself and relies on these bounds: cid_ and fingerprints_ are fixed arrays,
  // and lenXor_ holds 16 bits, hence the 0xffff.
  if (count_ >= kMaxMembers || cidLen > kMaxCidLen || len < 1 + cidLen + 4 || len > 0xffff) return false;
  if ((d[0] & 0x80) != 0) return false;  // long header: handshake packets are not repaired
  return count_ == 0 || (cidLen == cidLen_ && std::memcmp(d + 1, cid_, cidLen) == 0);
}

void Group::add(const uint8_t* d, size_t len, size_t cidLen) {
  if (count_ == 0) {
    cidLen_ = cidLen;
    std::memcpy(cid_, d + 1, cidLen);
  }
  const size_t body = len - 1 - cidLen_;
  // Growing with zeros is the padding of the shorter members: with bodies of 30 and 50 bytes, the
  // last 20 bytes are the longer one's alone.
  if (xor_.size() < body) xor_.resize(body, 0);
  const uint8_t* src = d + 1 + cidLen_;
  for (size_t i = 0; i < body; ++i) xor_[i] ^= src[i];
  lenXor_ ^= static_cast<uint16_t>(len);
  firstXor_ ^= d[0];
  fingerprints_[count_++] = fingerprint(d, len);
}

std::vector<uint8_t> Group::parity() const {
  std::vector<uint8_t> out;
  out.reserve(1 + cidLen_ + xor_.size() + overhead(count_));
  out.insert(out.end(), {0xc0, static_cast<uint8_t>(kVersion >> 24), static_cast<uint8_t>(kVersion >> 16),
                         static_cast<uint8_t>(kVersion >> 8), static_cast<uint8_t>(kVersion),
                         static_cast<uint8_t>(cidLen_)});
  out.insert(out.end(), cid_, cid_ + cidLen_);
  out.insert(out.end(), xor_.begin(), xor_.end());
  for (size_t i = 0; i < count_; ++i) {
    const uint32_t f = fingerprints_[i];
    out.insert(out.end(), {static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 8),
                           static_cast<uint8_t>(f)});
  }
  out.insert(out.end(),
             {static_cast<uint8_t>(lenXor_ >> 8), static_cast<uint8_t>(lenXor_), firstXor_, static_cast<uint8_t>(count_)});
  return out;
}

bool parse(const uint8_t* d, size_t len, Parsed& out) {
  if (!isParity(d, len) || len < 1 + overhead(1)) return false;
  const size_t cidLen = d[5], members = d[len - 1];
  if (members == 0 || members > kMaxMembers || cidLen > kMaxCidLen) return false;
  // The 1 and the kHeader - 1 inside overhead make up the header. With an 8-byte ID and 2 members,
  // fixed is 1 + 8 + 17 = 26, so a 126-byte datagram carries 100 payload bytes.
  const size_t fixed = 1 + cidLen + overhead(members);
  if (len <= fixed) return false;  // no payload: members are longer than their ID
  out.cid = d + kHeader;
  out.cidLen = cidLen;
  out.payload = d + kHeader + cidLen;
  out.payloadLen = len - fixed;
  out.members = members;
  const uint8_t* t = out.payload + out.payloadLen;
  for (size_t i = 0; i < members; ++i, t += 4) out.fingerprints[i] = fingerprint(t, 4);
  out.lenXor = static_cast<uint16_t>(t[0] << 8 | t[1]);
  out.firstXor = t[2];
  return true;
}

bool rebuild(const Parsed& p, const std::vector<std::pair<const uint8_t*, size_t>>& have, uint32_t missing,
             std::vector<uint8_t>& out) {
  uint16_t len = p.lenXor;
  uint8_t first = p.firstXor;
  // XORing out the held members leaves the missing one's values: for lengths 1200 and 900 the
  // parity carries 1844, and 1844 ^ 900 gives 1200.
  for (const auto& [d, n] : have) {
    len ^= static_cast<uint16_t>(n);
    first ^= d[0];
  }
  // A wrong set of members can yield a nonsense length. The upper bound keeps the copy below
  // inside the payload, the lower one leaves room for a fingerprint after the ID.
  if (len < 1 + p.cidLen + 4 || len > 1 + p.cidLen + p.payloadLen) return false;
  out.assign(len, 0);
  out[0] = first;
  std::memcpy(out.data() + 1, p.cid, p.cidLen);
  const size_t body = len - 1 - p.cidLen;
  uint8_t* dst = out.data() + 1 + p.cidLen;
  std::memcpy(dst, p.payload, body);
  for (const auto& [d, n] : have) {
    const size_t theirs = std::min(body, n - 1 - p.cidLen);
    const uint8_t* src = d + 1 + p.cidLen;
    for (size_t i = 0; i < theirs; ++i) dst[i] ^= src[i];
  }
  // The bytes beyond the rebuilt length must cancel out exactly; if they do
  // not, the members named were not the ones we hold.
  for (size_t i = body; i < p.payloadLen; ++i) {
    uint8_t b = p.payload[i];
    for (const auto& [d, n] : have) {
      if (1 + p.cidLen + i < n) b ^= d[1 + p.cidLen + i];
    }
    if (b != 0) return false;
  }
  // out is already filled when this or the padding check fails, so its bytes count only on true.
  return (out[0] & 0x80) == 0 && fingerprint(out.data(), out.size()) == missing;
}

}  // namespace velorift::parity
