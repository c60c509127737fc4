/*
 * Checks that the preamble parser gives the same state, key and byte count however its input is
 * cut up. A table pairs each input with the expected result, and a helper feeds it to a fresh
 * parser piece by piece until the input ends or the parser takes less than it was offered. Further
 * tests pin the builder's header bytes and the exact comparison of keys.
 */
#include "tunnel/preamble.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velorift {
namespace {

using State = PreambleParser::State;

struct Case {
  const char* name;
  std::string input;
  State state;
  std::string key;    // when Complete
  // Header and key only: a 21-byte key gives 3 + 21 = 24, and the payload behind it stays with the
  // caller. A refused header still counts its 3 bytes.
  size_t consumed;    // bytes the parser may take from `input`
};

// Appends byte by byte, so zeros in a header don't end the string as they would in a literal.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::vector<Case> cases() {
  const std::string k256(256, 'k');
  return {
      {"21-byte key with payload behind", buildPreamble("ABCDEFGHIJKLMNOPQRSTU") + "payload", State::Complete,
       "ABCDEFGHIJKLMNOPQRSTU", 24},
      {"empty key", bytes({1, 0, 0}) + "xyz", State::Complete, "", 3},
      {"256-byte key", buildPreamble(k256), State::Complete, k256, 259},
      {"length 257 reads no key bytes", bytes({1, 1, 1}) + "abc", State::KeyTooLong, "", 3},
      {"length 0xFFFF", bytes({1, 0xFF, 0xFF}), State::KeyTooLong, "", 3},
      {"version 2", bytes({2, 0, 3}) + "abc", State::BadVersion, "", 3},
      {"version 0", bytes({0, 0, 0}), State::BadVersion, "", 3},
      {"two bytes only", bytes({1, 0}), State::NeedHeader, "", 2},
      {"key incomplete", bytes({1, 0, 10}) + "sec", State::NeedKey, "", 6},
      {"nothing", "", State::NeedHeader, "", 0},
  };
}

// Feeds `input` in the chunk sizes given, returns total bytes consumed.
size_t feedChunks(PreambleParser& p, const std::string& input, const std::vector<size_t>& sizes) {
  size_t off = 0, used = 0, i = 0;
  while (off < input.size()) {
    size_t n = std::min(sizes[i++ % sizes.size()], input.size() - off);
    size_t took = p.feed(reinterpret_cast<const uint8_t*>(input.data()) + off, n);
    EXPECT_LE(took, n);
    used += took;
    // Also reached when a chunk ended exactly at the preamble's end: the next one is then taken as
    // 0 bytes.
    if (took < n) {
      // Nothing past the end of the preamble is ever taken.
      EXPECT_TRUE(p.done());
      EXPECT_EQ(0u, p.feed(reinterpret_cast<const uint8_t*>(input.data()) + off + took, n - took));
      break;
    }
    off += n;
  }
  return used;
}

TEST(PreambleParser, EveryChunkingGivesTheSameResult) {
  std::mt19937 rng(7);
  for (const Case& c : cases()) {
    std::vector<std::vector<size_t>> chunkings = {{1}, {2}, {3}, {4096}};
    for (int r = 0; r < 20; ++r) {
      std::vector<size_t> sizes;
      // At least 1, since a chunk of 0 bytes would not move the feeding loop forward.
      for (int j = 0; j < 8; ++j) sizes.push_back(1 + rng() % 40);
      chunkings.push_back(sizes);
    }
    for (const auto& sizes : chunkings) {
      PreambleParser p;
      size_t used = feedChunks(p, c.input, sizes);
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.state, p.state());
      EXPECT_EQ(c.consumed, used);
      if (c.state == State::Complete) {
        EXPECT_EQ(c.key, p.key());
      }
    }
  }
}

TEST(PreambleParser, BuildsTheWireForm) {
  EXPECT_EQ(bytes({1, 0, 3}) + "abc", buildPreamble("abc"));
  EXPECT_EQ(259u, buildPreamble(std::string(256, 'x')).size());
  // 256 is 0x0100, so the length goes high byte first: 1, then 0.
  EXPECT_EQ(bytes({1, 1, 0}), buildPreamble(std::string(256, 'x')).substr(0, 3));
}

TEST(PreambleParser, KeyComparisonIsExact) {
  EXPECT_TRUE(keysEqual("Key-1", "Key-1"));
  EXPECT_FALSE(keysEqual("key-1", "Key-1"));
  EXPECT_FALSE(keysEqual("Key-", "Key-1"));
  EXPECT_FALSE(keysEqual("Key-1 ", "Key-1"));
  EXPECT_FALSE(keysEqual("", "Key-1"));
  // The explicit length keeps the zero byte and the b after it in the key.
  EXPECT_TRUE(keysEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
}

}  // namespace
}  // namespace velorift
