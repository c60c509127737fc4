/*
 * Writes and reads the key message that opens a stream. feed keeps a partial header or key between
 * calls, and the caller carries on from the count it returns.
 */
#include "tunnel/preamble.h"

#include <algorithm>

namespace velorift {

std::string buildPreamble(const std::string& key) {
  std::string out;
  out.reserve(3 + key.size());
  out.push_back(static_cast<char>(kPreambleVersion));
  out.push_back(static_cast<char>((key.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(key.size() & 0xFF));
  out += key;
  return out;
}

bool keysEqual(const std::string& presented, const std::string& authKey) {
  if (presented.size() != authKey.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ authKey[i]);
  }
  return diff == 0;
}

size_t PreambleParser::feed(const uint8_t* data, size_t len) {
  size_t used = 0;
  if (state_ == State::NeedHeader) {
    size_t take = std::min(len, sizeof(header_) - headerLen_);
    std::copy(data, data + take, header_ + headerLen_);
    headerLen_ += take;
    used += take;
    if (headerLen_ < sizeof(header_)) return used;
    // The version is judged once all three header bytes are in, and they count as consumed even
    // when it is wrong.
    if (header_[0] != kPreambleVersion) {
      state_ = State::BadVersion;
      return used;
    }
    keyLen_ = (static_cast<size_t>(header_[1]) << 8) | header_[2];
    if (keyLen_ > kMaxKeyLength) {
      state_ = State::KeyTooLong;
      return used;
    }
    state_ = State::NeedKey;
    key_.reserve(keyLen_);
  }
  if (state_ == State::NeedKey) {
    size_t take = std::min(len - used, keyLen_ - key_.size());
    key_.append(reinterpret_cast<const char*>(data + used), take);
    used += take;
    // A key length of 0 completes here in the call that ended the header, with no further bytes.
    if (key_.size() == keyLen_) state_ = State::Complete;
  }
  // With a 5-byte key fed as 2 and then 10 bytes, the second call takes 1 + 5 and returns 6.
  return used;
}

}  // namespace velorift
