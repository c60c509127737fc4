#pragma once
// The bytes the Remote Desktop stand-in sends, so a test can check what
// reached the far side without being told.
#include <cstddef>
#include <string>

namespace velorift::test {

inline std::string standInPattern(std::size_t n) {
  std::string s(n, '\0');
  // Period 251 (prime): no block of the relay lines up with it.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

}  // namespace velorift::test
