#pragma once
// The stream preamble: version (1 byte, must be 1), key length (2 bytes,
// big-endian, at most 256), key bytes. An incremental parser: feed it the
// stream's bytes in whatever chunks they arrive; it consumes exactly the
// preamble and leaves everything after it to the caller.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velorift {

constexpr uint8_t kPreambleVersion = 1;
constexpr size_t kMaxKeyLength = 256;
constexpr uint8_t kReplyAccepted = 0x00;
constexpr uint8_t kReplyRefused = 0xFF;

// Builds the preamble a client sends for `key` (callers keep key <= 256 bytes).
std::string buildPreamble(const std::string& key);

// Exact byte comparison of a presented key with the access key, in time that
// does not depend on where they differ (a mismatch reveals nothing but the
// length).
bool keysEqual(const std::string& presented, const std::string& authKey);

class PreambleParser {
 public:
  enum class State {
    NeedHeader,   // fewer than 3 bytes so far
    NeedKey,      // header valid, key incomplete
    Complete,     // key() holds the key
    BadVersion,   // byte 0 was not 1
    KeyTooLong,   // announced length above 256
  };

  // Consumes bytes from `data` up to the end of the preamble and returns how
  // many it took; bytes past the preamble are never consumed. Once the state
  // is final, feed() takes nothing.
  size_t feed(const uint8_t* data, size_t len);

  State state() const { return state_; }
  bool done() const { return state_ != State::NeedHeader && state_ != State::NeedKey; }
  const std::string& key() const { return key_; }

 private:
  State state_ = State::NeedHeader;
  uint8_t header_[3] = {};
  size_t headerLen_ = 0;
  size_t keyLen_ = 0;
  std::string key_;
};

}  // namespace velorift
