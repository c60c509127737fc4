#pragma once
// Fixed UTF-16 text fields of Windows records (the tray icon's tooltip and
// balloon texts): the text converted from UTF-8 with its terminating zero,
// cut to the field, the rest zero. Pure code, so Linux tests cover it too.
#include <array>
#include <cstddef>
#include <string>

namespace velorift {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
inline std::u16string utf8ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    bool ok = true;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The first min(length + 1, N) units of the text and its terminator; a text
// that does not fit is cut so that the field still ends with a zero.
template <std::size_t N>
std::array<char16_t, N> stringToUTF16Array(const std::string& s) {
  static_assert(N > 0);
  std::array<char16_t, N> field{};
  std::u16string w = utf8ToUtf16(s);
  std::size_t n = w.size() < N ? w.size() : N - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = w[i];
  return field;
}

inline std::array<char16_t, 64> stringToUTF16Array64(const std::string& s) { return stringToUTF16Array<64>(s); }
inline std::array<char16_t, 128> stringToUTF16Array128(const std::string& s) { return stringToUTF16Array<128>(s); }
inline std::array<char16_t, 256> stringToUTF16Array256(const std::string& s) { return stringToUTF16Array<256>(s); }

}  // namespace velorift
