// The connection file: its form, what a reader refuses and why, the file's
// mode, and which address the server puts in it.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/config.h"
#include "settings/connection_export.h"
#include "settings/connection_file.h"
#include "settings/detection_rules.h"
#include "test_env.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;
using platform::InterfaceAddress;

// Also the starting value in the refusal test, where it must come through unchanged.
const ConnectionFile kSample{"203.0.113.5", 443, "node_0123456789abcdef"};

TEST(ConnectionFile, FormAndRoundTrip) {
  // The whole text is compared, so member order, the two-space indent and the final LF are all
  // part of the form. The settings writer, by contrast, ends without a line break.
  EXPECT_EQ(encodeConnectionFile(kSample),
            "{\n  \"version\": 1,\n  \"host\": \"203.0.113.5\",\n  \"port\": 443,\n  \"key\": "
            "\"node_0123456789abcdef\"\n}\n");
  // Every host form and a key with characters JSON must escape come back as they were.
  for (const ConnectionFile& f : {kSample, ConnectionFile{"2001:db8::7", 1, "k"},
                                  ConnectionFile{"rdp.example.org", 65535, "a \"quoted\" <key> & \\ \xE5\xAF\x86"}}) {
    ConnectionFile back;
    // An Error with a value means failure, so success is has_value() being false. This is the
    // reverse of decodeConfigJson, which returns true on success.
    EXPECT_FALSE(decodeConnectionFile(encodeConnectionFile(f), back).has_value()) << f.host;
    EXPECT_EQ(back, f);
  }
}

TEST(ConnectionFile, ReaderAcceptsWhatOthersMayWrite) {
  // The byte-order mark accepted here is refused by decodeConfigJson; the two readers differ on
  // purpose-made files, so a shared parser must keep both behaviours.
  const std::pair<const char*, ConnectionFile> cases[] = {
      // Members in any order, unknown ones ignored, no final LF, a UTF-8 BOM (Notepad).
      {R"({"key":"k","port":3390,"host":"h","version":1})", {"h", 3390, "k"}},
      {R"({"version":1,"host":"h","port":3390,"key":"k","comment":"office"})", {"h", 3390, "k"}},
      {"\xEF\xBB\xBF{\"version\":1,\"host\":\"h\",\"port\":3390,\"key\":\"k\"}", {"h", 3390, "k"}},
  };
  for (const auto& [text, want] : cases) {
    ConnectionFile got;
    Error err = decodeConnectionFile(text, got);
    EXPECT_FALSE(err.has_value()) << text << ": " << err.value_or("");
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ConnectionFile, BadFilesAreRefusedWithTheReason) {
  // The messages are compared word for word. A null key counts as present with the wrong type, not
  // as missing. Ports 0 and 65536 are the nearest values outside the range. The last text is
  // nothing but spaces and so is not JSON either; expecting the size message shows that the length
  // is tested before parsing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a connection file (not JSON)"},
      {"host=1.2.3.4", "not a connection file (not JSON)"},
      {R"({"version":1,"host":"h","port":443,"key":"k",})", "not a connection file (not JSON)"},
      {"[1,2]", "not a connection file (not a JSON object)"},
      {R"("text")", "not a connection file (not a JSON object)"},
      {R"({"host":"h","port":443,"key":"k"})", "the member \"version\" is missing"},
      {R"({"version":"1","host":"h","port":443,"key":"k"})", "the member \"version\" must be a whole number"},
      {R"({"version":1.5,"host":"h","port":443,"key":"k"})", "the member \"version\" must be a whole number"},
      {R"({"version":2,"host":"h","port":443,"key":"k"})",
       "version 2 is not one this program reads (it reads version 1); a newer velorift-client may"},
      {R"({"version":0,"host":"h","port":443,"key":"k"})",
       "version 0 is not one this program reads (it reads version 1); a newer velorift-client may"},
      {R"({"version":1,"port":443,"key":"k"})", "the member \"host\" is missing"},
      {R"({"version":1,"host":"","port":443,"key":"k"})", "the member \"host\" must be the server's address as text"},
      {R"({"version":1,"host":7,"port":443,"key":"k"})", "the member \"host\" must be the server's address as text"},
      {R"({"version":1,"host":"h","key":"k"})", "the member \"port\" is missing"},
      {R"({"version":1,"host":"h","port":"443","key":"k"})",
       "the member \"port\" must be a port number from 1 to 65535"},
      {R"({"version":1,"host":"h","port":0,"key":"k"})", "the member \"port\" must be a port number from 1 to 65535"},
      {R"({"version":1,"host":"h","port":65536,"key":"k"})",
       "the member \"port\" must be a port number from 1 to 65535"},
      {R"({"version":1,"host":"h","port":-443,"key":"k"})",
       "the member \"port\" must be a port number from 1 to 65535"},
      {R"({"version":1,"host":"h","port":443.5,"key":"k"})",
       "the member \"port\" must be a port number from 1 to 65535"},
      {R"({"version":1,"host":"h","port":443})", "the member \"key\" is missing"},
      {R"({"version":1,"host":"h","port":443,"key":""})", "the member \"key\" must be the access key as text"},
      {R"({"version":1,"host":"h","port":443,"key":12345})", "the member \"key\" must be the access key as text"},
      {R"({"version":1,"host":"h","port":443,"key":null})", "the member \"key\" must be the access key as text"},
      {std::string(kConnectionFileMaxSize + 1, ' '), "too large to be a connection file"},
  };
  for (const auto& [text, want] : cases) {
    // Starts from kSample rather than an empty value: the cases use host "h" and key "k", so
    // either one copied over before the refusal would show up in the comparison below.
    ConnectionFile got = kSample;
    Error err = decodeConnectionFile(text, got);
    // ASSERT rather than EXPECT, because the next line dereferences err, which is not allowed when
    // it is empty.
    ASSERT_TRUE(err.has_value()) << text;
    EXPECT_EQ(*err, want) << text;
    EXPECT_EQ(got, kSample) << "a refused file changes nothing: " << text;
  }
  // A wrongly typed key is not repeated in the message.
  ConnectionFile got;
  Error err = decodeConnectionFile(R"({"version":1,"host":"h","port":443,"key":["secret-part"]})", got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->find("secret-part"), std::string::npos) << *err;
}

TEST(ConnectionFile, WrittenForItsOwnerAloneAndReadBack) {
  const std::string path = (testing::testDir() / "owner-only.velorift").string();
  // Clears what an earlier run may have left. Removing a file that does not exist is no error.
  fs::remove(path);
#ifndef _WIN32
  // An existing file of wider mode is narrowed too.
  testing::writeText(path, "old");
  // Opens the file to everyone first, so the narrow mode found afterwards must come from the
  // writer and cannot be an effect of the umask on a new file.
  fs::permissions(path, fs::perms::all);
#endif
  ASSERT_FALSE(writeConnectionFile(path, kSample).has_value());
#ifndef _WIN32
  // Equality, not a bit test: the mode must be exactly 0600, so any group, other or execute bit
  // left over from the old file fails the test.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
#endif
  ConnectionFile back;
  ASSERT_FALSE(readConnectionFile(path, back).has_value());
  EXPECT_EQ(back, kSample);

  // The reader's errors begin with the path.
  const std::string missing = (testing::testDir() / "missing.velorift").string();
  Error err = readConnectionFile(missing, back);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, missing + ": cannot be read (missing, or no access)");
  testing::writeText(path, "{}");
  err = readConnectionFile(path, back);
  ASSERT_TRUE(err.has_value());
  // All four members are absent from {}, yet the message names only version, so that member is
  // checked ahead of the others.
  EXPECT_EQ(*err, path + ": the member \"version\" is missing");
}

TEST(ConnectionFile, Extension) {
  // Only the last extension counts, in any letter case, and something must stand before it:
  // ".velorift" alone is a name without an extension.
  const std::pair<const char*, bool> cases[] = {
      {"velorift-connection.velorift", true}, {"office.VELORIFT", true}, {".velorift", false},
      {"server_config.json", false},          {"x.velorift.txt", false}, {"velorift", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(hasConnectionFileExtension(name), want) << name;
}

// Four bytes stand for an IPv4 address; IPv6 addresses below have sixteen. `unicast` is false only
// for the entry that must be passed over.
InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool unicast = true) {
  return InterfaceAddress{{a, b, c, d}, unicast};
}
// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, then the IPv4
// address.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return InterfaceAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}

// Without a public address the file names the first address a client on the
// same network could use.
TEST(ConnectionFile, FallbackAddressFromInterfaces) {
  const InterfaceAddress loop6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true};
  const InterfaceAddress global6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, true};
  const std::pair<std::vector<InterfaceAddress>, std::string> cases[] = {
      {{v4(127, 0, 0, 1), v4(192, 168, 1, 20), v4(10, 0, 0, 2)}, "192.168.1.20"},
      {{loop6, mapped(127, 0, 0, 1), global6, mapped(10, 1, 2, 3)}, "10.1.2.3"},
      {{v4(169, 254, 3, 4), v4(172, 16, 0, 9)}, "172.16.0.9"},
      {{v4(10, 0, 0, 1, false), v4(10, 0, 0, 2)}, "10.0.0.2"},
      {{v4(127, 0, 0, 1), loop6, global6, v4(169, 254, 1, 1)}, ""},
      {{}, ""},
  };
  for (const auto& [addrs, want] : cases) EXPECT_EQ(firstReachableIPv4FromInterfaces(addrs), want) << want;
}

TEST(ConnectionFile, ForTheseSettings) {
  Config cfg;
  cfg.AuthKey = "node_feedfacecafebeef";
  cfg.ServerIP = "198.51.100.7";
  cfg.TunnelPort = 8443;
  ConnectionFile f;
  ASSERT_FALSE(connectionFileFor(cfg, f).has_value());
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(f, (ConnectionFile{"198.51.100.7", 8443, "node_feedfacecafebeef"}));

  // Config holds ports as 64-bit integers and decodeConfigJson does not limit them, so 70000 can
  // get this far. It has to be refused rather than narrowed: cut to 16 bits it would become 4464,
  // a valid but wrong port.
  cfg.TunnelPort = 70000;
  Error err = connectionFileFor(cfg, f);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "the tunnel port 70000 is not a port number");
}

}  // namespace
}  // namespace velorift
