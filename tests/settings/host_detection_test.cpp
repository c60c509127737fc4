// Remote Desktop port rules, the public-address test and the interface scan.
#include <gtest/gtest.h>

#include <optional>

#include "settings/detection_rules.h"
#include "settings/host_detection.h"
#include "test_env.h"

namespace velorift {
namespace {

using platform::InterfaceAddress;

// A stored value outside 1..65535, or none at all, gives 3389. The range must be checked on the
// full 64 bits: UINT64_MAX narrowed to a 32-bit int would be -1, and 65536 narrowed to 16 bits
// would be 0.
TEST(RdpPort, StoredValueRange) {
  const std::pair<std::optional<uint64_t>, int> cases[] = {
      {3390, 3390}, {65535, 65535}, {1, 1},         {0, 3389},
      {65536, 3389}, {UINT64_MAX, 3389}, {4294967295u, 3389}, {std::nullopt, 3389},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(rdpPortFromSetting(raw), want);
}

#ifndef _WIN32
TEST(RdpPort, XrdpIni) {
  const auto ini = testing::testDir() / "rdp-port.ini";
  const std::pair<const char*, int> cases[] = {
      {"[Globals]\nport=3390\n", 3390},
      {"[Globals]\r\nport = 65535\r\n", 65535},
      {"[globals]\nPORT=4000", 4000},
      {"[Globals]\nport=tcp://:3391\n", 3391},
      {"[Globals]\nport=tcp6://[::1]:3392\n", 3392},
      {"[Globals]\nport=vsock://-1:3389\n", 3389},
      {"[Globals]\nport=0\n", 3389},
      {"[Globals]\nport=65536\n", 3389},
      {"[Globals]\nport=-1\n", 3389},
      {"[Globals]\nport=abc\n", 3389},
      {"[Globals]\nport=\n", 3389},
      {"[Globals]\n;port=3390\n", 3389},
      {"[Logging]\nport=3390\n[Globals]\nbitmap_cache=true\n", 3389},
      {"[Globals]\nport=3390\n[Xorg]\nport=-1\n", 3390},
      {"", 3389},
  };
  // The variable is set once while the loop rewrites the file behind it, so each call has to read
  // the file afresh; a result kept from the first row would fail the second.
  testing::setEnv("VELORIFT_XRDP_INI", ini.string());
  for (const auto& [text, want] : cases) {
    testing::writeText(ini, text);
    EXPECT_EQ(DetectLocalRDPPort(), want) << text;
  }
  testing::setEnv("VELORIFT_XRDP_INI", (testing::testDir() / "missing.ini").string());
  EXPECT_EQ(DetectLocalRDPPort(), 3389);
}
#else
// Lowest byte first, as the registry stores integers: le(3390, 4) is 3E 0D 00 00, since 3390 is
// 0x0D3E. A smaller size drops the high bytes. Size must stay at 8 or below, because a shift by 64
// bits or more is undefined.
std::string le(uint64_t v, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// PortNumber: a 4-byte REG_DWORD or an 8-byte REG_QWORD within 1..65535;
// anything else gives 3389.
TEST(RdpPort, RegistryPortNumber) {
  // Registry type codes as winnt.h numbers them, written out because this file includes no Windows
  // header itself.
  constexpr unsigned long kDword = 4, kQword = 11, kSz = 1, kBinary = 3, kDwordBigEndian = 5;
  struct Case {
    const char* name;
    unsigned long type;
    std::string data;
    int want;
  };
  // Type and length must both fit. 2^32 + 3390 has 3390 in its low 32 bits, so a reader that cut
  // it to a DWORD would wrongly accept it. The REG_SZ row is "3392" in UTF-16 with its terminator;
  // its length of 10 is passed explicitly because a plain literal would end at the first zero
  // byte.
  const Case cases[] = {
      {"DWORD", kDword, le(3390, 4), 3390},
      {"DWORD highest", kDword, le(65535, 4), 65535},
      {"DWORD 1", kDword, le(1, 4), 1},
      {"DWORD 0", kDword, le(0, 4), 3389},
      {"DWORD 65536", kDword, le(65536, 4), 3389},
      {"DWORD all ones", kDword, le(0xFFFFFFFF, 4), 3389},
      {"QWORD", kQword, le(3391, 8), 3391},
      {"QWORD above 32 bits", kQword, le((uint64_t(1) << 32) + 3390, 8), 3389},
      {"QWORD all ones", kQword, le(UINT64_MAX, 8), 3389},
      {"REG_SZ", kSz, std::string("3\0003\0009\0002\0\0\0", 10), 3389},
      {"REG_BINARY of 4 bytes", kBinary, le(3390, 4), 3389},
      {"big-endian DWORD", kDwordBigEndian, std::string("\0\0\x0d\x3e", 4), 3389},
      {"DWORD of 2 bytes", kDword, le(3390, 2), 3389},
      {"QWORD of 4 bytes", kQword, le(3390, 4), 3389},
      {"DWORD of 8 bytes", kDword, le(3390, 8), 3389},
      {"16 bytes", kBinary, std::string(16, '\x01'), 3389},
  };
  // Writes to the machine's real PortNumber value, so the object must outlive the whole loop and
  // the checks after it; its destructor puts the earlier state back.
  testing::RdpPortValue value;
  for (const auto& tc : cases) {
    value.set(tc.type, tc.data);
    EXPECT_EQ(DetectLocalRDPPort(), tc.want) << tc.name;
  }
  value.removeValue();
  EXPECT_EQ(DetectLocalRDPPort(), 3389) << "no value";
  // False means the key was there before this test and stays, so the missing-key case is checked
  // only where the test created the key itself.
  if (value.removeKey()) {
    EXPECT_EQ(DetectLocalRDPPort(), 3389) << "no key";
  }
}
#endif

TEST(IsPublicIP, Ranges) {
  const std::pair<std::array<uint8_t, 4>, bool> cases[] = {
      {{10, 1, 2, 3}, false},      {{172, 16, 0, 1}, false},   {{172, 31, 255, 255}, false},
      {{192, 168, 1, 1}, false},   {{169, 254, 10, 10}, false}, {{127, 0, 0, 1}, false},
      {{224, 0, 0, 251}, false},   {{127, 255, 255, 255}, false},
      {{172, 15, 255, 255}, true}, {{172, 32, 0, 1}, true},     {{100, 64, 0, 1}, true},
      {{224, 0, 1, 1}, true},      {{203, 0, 113, 7}, true},    {{0, 0, 0, 0}, true},
      {{239, 255, 255, 255}, true}, {{255, 255, 255, 255}, true}, {{169, 253, 0, 1}, true},
      {{192, 169, 0, 1}, true},    {{11, 0, 0, 1}, true},
  };
  // The casts make a failure print numbers; a uint8_t would be streamed as a character.
  for (const auto& [ip, want] : cases)
    EXPECT_EQ(isPublicIP(ip), want) << int(ip[0]) << "." << int(ip[1]) << "." << int(ip[2]) << "."
                                    << int(ip[3]);
}

InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool unicast = true) {
  return {{a, b, c, d}, unicast};
}
// Only the leading bytes need to be given: resize fills up to 16 with zeros, and would cut a
// longer list.
InterfaceAddress v6(std::initializer_list<uint8_t> bytes, bool unicast = true) {
  InterfaceAddress x{std::vector<uint8_t>(bytes), unicast};
  x.bytes.resize(16);
  return x;
}
// The IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, then the four IPv4 bytes.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}

TEST(InterfaceScan, EnumerationOrderAndForms) {
  const InterfaceAddress loop6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true};
  const InterfaceAddress doc6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addrs;
    std::string want;
  };
  const Case cases[] = {
      {"loopback, private, public", {v4(127, 0, 0, 1), v4(192, 168, 1, 10), v4(203, 0, 113, 7)}, "203.0.113.7"},
      {"first public wins", {v4(198, 51, 100, 2), v4(203, 0, 113, 7)}, "198.51.100.2"},
      {"only private and IPv6", {v4(10, 0, 0, 2), loop6, doc6, v4(172, 20, 0, 1)}, ""},
      {"IPv4-mapped reduced", {doc6, mapped(203, 0, 113, 8)}, "203.0.113.8"},
      {"mapped private skipped", {mapped(192, 168, 0, 1), mapped(127, 0, 0, 1)}, ""},
      {"anycast skipped", {v4(203, 0, 113, 9, false), v4(198, 51, 100, 3)}, "198.51.100.3"},
      {"no leading zeros", {v4(8, 0, 0, 10)}, "8.0.0.10"},
      {"odd sizes skipped", {InterfaceAddress{{1, 2, 3}, true}, v4(1, 1, 1, 1)}, "1.1.1.1"},
      {"nothing", {}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(publicAddressFromInterfaces(tc.addrs), tc.want) << tc.name;
}

TEST(EchoAnswer, AddressForms) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true},
      {"10.0.0.1", true},  // not checked for being public
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::ffff:203.0.113.7", true},
      {"::FFFF:203.0.113.7", true},
      {"0:0:0:0:0:ffff:203.0.113.7", true},
      {"::ffff:cb00:7107", true},
      {"203.0.113.007", false},
      {"203.0.113.256", false},
      {"203.0.113", false},
      {"203.0.113.7.1", false},
      {"203.0.113.7 ", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"::", false},
      {"::ffff:203.0.113.07", false},
      {"::ffff:203.0.113.7%eth0", false},
      {"fe80::1%eth0", false},
      {"1::ffff:203.0.113.7", false},
      {"::ffff:1:203.0.113.7", false},
      {":::ffff:1.2.3.4", false},
      {"::ffff::1.2.3.4", false},
      {"0:0:0:0:0:ffff:1.2.3.4:1", false},
      {"0:0:0:0:0:0:ffff:1.2.3.4", false},
      {"00000::ffff:1.2.3.4", false},
      {"<html>203.0.113.7</html>", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isIPv4AnswerText(text), want) << text;
}

TEST(EchoAnswer, TrimSpace) {
  EXPECT_EQ(trimSpace("203.0.113.7\n"), "203.0.113.7");
  EXPECT_EQ(trimSpace(" \t\r\n\v\f1.2.3.4 \r\n"), "1.2.3.4");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

TEST(EchoEndpoints, DefaultsAndOverride) {
  const auto& d = defaultEchoEndpoints();
  ASSERT_EQ(d.size(), 3u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(d[0].rfind("https://", 0), 0u);
  EXPECT_EQ(d[1].rfind("http://", 0), 0u);
  EXPECT_EQ(d[2].rfind("https://", 0), 0u);

  // Spaces around an entry are cut and the empty entry between the two commas is dropped, so two
  // addresses remain.
  testing::setEnv("VELORIFT_ECHO_URLS", " http://127.0.0.1:1/ ,,http://127.0.0.1:2/");
  EXPECT_EQ(configuredEchoEndpoints(),
            (std::vector<std::string>{"http://127.0.0.1:1/", "http://127.0.0.1:2/"}));
  // The variable is read at every call, so removing it brings the defaults back at once.
  testing::unsetEnv("VELORIFT_ECHO_URLS");
  EXPECT_EQ(configuredEchoEndpoints(), d);
}

}  // namespace
}  // namespace velorift
