// LoadConfig and SaveConfig against the real file beside the test executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "settings/host_detection.h"
#include "test_env.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

constexpr int kRdpPort = 3390;

class LoadConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useLoopbackOnlyDetection(kRdpPort);
    detectedIP_ = new std::string(DetectPublicIP());
  }
  static void TearDownTestSuite() { delete detectedIP_; }

  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  void clean() {
    std::error_code ec;
    fs::remove_all(path(), ec);
    fs::remove(path() + ".bad", ec);
  }
  static std::string path() { return getConfigFilePath(); }
  static const std::string& detectedIP() { return *detectedIP_; }

  // Loads and checks that the file then holds exactly the loaded record.
  Config loadAndCheckFile() {
    Config cfg = LoadConfig();
    EXPECT_EQ(readText(path()), encodeConfigJson(cfg));
    return cfg;
  }

  static std::string* detectedIP_;
};
std::string* LoadConfigTest::detectedIP_ = nullptr;

bool isFreshKey(const std::string& k) {
  static const std::regex form("node_[0-9a-f]{16}");
  return std::regex_match(k, form);
}

TEST(GenerateRandomNodeKey, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string k = generateRandomNodeKey();
    EXPECT_TRUE(isFreshKey(k)) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(LoadConfigTest, ConfigFileLivesBesideTheExecutable) {
  EXPECT_EQ(fs::path(path()).filename(), "server_config.json");
  EXPECT_EQ(fs::path(path()).parent_path(), testing::executableFile().parent_path());
}

TEST_F(LoadConfigTest, NoFileGivesDefaultsAndWritesTheRecord) {
  Config cfg = loadAndCheckFile();
  EXPECT_TRUE(isFreshKey(cfg.AuthKey)) << cfg.AuthKey;
  EXPECT_EQ(cfg.ServerIP, detectedIP());
  EXPECT_EQ(cfg.TunnelPort, 443);
  EXPECT_EQ(cfg.TargetPort, kRdpPort);
  EXPECT_FALSE(cfg.AutoStart);
  EXPECT_FALSE(fs::exists(path() + ".bad"));
}

TEST_F(LoadConfigTest, StoredValuesAndRepairs) {
  struct Case {
    const char* file;
    int64_t tunnel, target;
    std::string serverIP;  // "*" = the detected address
    bool autoStart;
  };
  const Case cases[] = {
      {R"({"tunnel_port": 8443})", 8443, kRdpPort, "*", false},
      {R"({"tunnel_port": 0})", 443, kRdpPort, "*", false},
      {R"({"tunnel_port": -5})", 443, kRdpPort, "*", false},
      {R"({"tunnel_port": 70000})", 70000, kRdpPort, "*", false},
      {R"({"target_port": 0})", 443, kRdpPort, "*", false},
      {R"({"target_port": 13389, "auto_start": true})", 443, 13389, "*", true},
      {R"({"server_ip": "172.19.128.20"})", 443, kRdpPort, "*", false},
      {R"({"server_ip": "172.19.12.20"})", 443, kRdpPort, "172.19.12.20", false},
      {R"({"server_ip": "172.19.128"})", 443, kRdpPort, "172.19.128", false},
      {R"({"server_ip": ""})", 443, kRdpPort, "*", false},
      {R"({"TUNNEL_PORT": 8443, "tunnel_port_x": 1})", 8443, kRdpPort, "*", false},
      {R"({"tunnel_port": "8443", "target_port": 3391})", 443, 3391, "*", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    writeText(path(), tc.file);
    Config cfg = loadAndCheckFile();
    EXPECT_TRUE(isFreshKey(cfg.AuthKey));
    EXPECT_EQ(cfg.TunnelPort, tc.tunnel);
    EXPECT_EQ(cfg.TargetPort, tc.target);
    EXPECT_EQ(cfg.ServerIP, tc.serverIP == "*" ? detectedIP() : tc.serverIP);
    EXPECT_EQ(cfg.AutoStart, tc.autoStart);
    EXPECT_FALSE(fs::exists(path() + ".bad"));
  }
}

TEST_F(LoadConfigTest, StoredKeyStaysAcrossStarts) {
  writeText(path(), R"({"auth_key": "my key <&>", "unknown": 1})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loadAndCheckFile().AuthKey, "my key <&>");
  EXPECT_EQ(readText(path()).find("unknown"), std::string::npos);

  writeText(path(), R"({"auth_key": ""})");
  Config first = loadAndCheckFile();
  EXPECT_TRUE(isFreshKey(first.AuthKey));
  EXPECT_EQ(loadAndCheckFile().AuthKey, first.AuthKey);
}

TEST_F(LoadConfigTest, UndecodableFileIsKeptAsBadBeforeItIsReplaced) {
  const std::string texts[] = {
      "{\"tunnel_port\": 8443,}",
      "\xEF\xBB\xBF{\"tunnel_port\": 8443}",
      "[{\"tunnel_port\": 8443}]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    writeText(path(), text);
    Config cfg = loadAndCheckFile();
    EXPECT_EQ(cfg.TunnelPort, 443);
    EXPECT_TRUE(isFreshKey(cfg.AuthKey));
    EXPECT_EQ(readText(path() + ".bad"), text);
  }
}

TEST_F(LoadConfigTest, SaveErrorIsReturnedAndLoadStillCompletes) {
  // Folders where the file should be, beside the executable and in the
  // user's folder it falls back to.
  const std::string userFile = (testing::userSettingsDir() / "server_config.json").string();
  fs::create_directories(path());
  fs::create_directories(userFile);
  Error err = SaveConfig(Config{"secret-k", "", 1, 1, false});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find(path()), std::string::npos) << *err;
  EXPECT_NE(err->find(userFile), std::string::npos) << *err;
  EXPECT_EQ(err->find("secret-k"), std::string::npos) << *err;

  Config cfg = LoadConfig();
  EXPECT_TRUE(isFreshKey(cfg.AuthKey));
  EXPECT_EQ(cfg.TunnelPort, 443);
  fs::remove_all(testing::userSettingsDir());
}

// A save the file beside the executable does not take goes to the user's
// folder (created), which then holds the settings; a failure everywhere is
// reported once per run of failures, without the key.
TEST_F(LoadConfigTest, SaveFallsBackToTheUserFolderAndReportsFailuresOnce) {
  const std::string userFile = (testing::userSettingsDir() / "server_config.json").string();
  fs::remove_all(testing::userSettingsDir());
  std::vector<std::string> reported;
  EXPECT_FALSE(SaveConfig(Config{}).has_value());  // nothing pending from earlier tests
  fs::remove(path());
  SetSaveFailureReporter([&](const std::string& line) { reported.push_back(line); });

  fs::create_directories(path());  // beside: a folder where the file should be
  const Config cfg{"secret-k", "", 8443, 3390, false};
  EXPECT_FALSE(SaveConfig(cfg).has_value());
  EXPECT_EQ(readText(userFile), encodeConfigJson(cfg));
  EXPECT_EQ(getConfigFilePath(), userFile);
  EXPECT_TRUE(reported.empty());

  fs::remove(userFile);
  fs::create_directories(userFile);  // and now the user's folder fails too
  EXPECT_TRUE(SaveConfig(cfg).has_value());
  EXPECT_TRUE(SaveConfig(cfg).has_value());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("[X] ", 0), 0u) << reported[0];
  EXPECT_NE(reported[0].find(userFile), std::string::npos) << reported[0];
  EXPECT_EQ(reported[0].find("secret-k"), std::string::npos) << reported[0];

  fs::remove_all(path());  // beside works again; a later failure is news again
  EXPECT_FALSE(SaveConfig(cfg).has_value());
  EXPECT_EQ(getConfigFilePath(), path());
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_TRUE(SaveConfig(cfg).has_value());
  EXPECT_EQ(reported.size(), 2u);

  // A failure before any reporter is set (the save at load, before the log
  // is wired) is handed to the reporter when it comes; one that a later
  // save made good is not.
  SetSaveFailureReporter(nullptr);
  fs::remove_all(path());
  EXPECT_FALSE(SaveConfig(cfg).has_value());
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_TRUE(SaveConfig(cfg).has_value());
  SetSaveFailureReporter([&](const std::string& line) { reported.push_back(line); });
  EXPECT_EQ(reported.size(), 3u);
  SetSaveFailureReporter(nullptr);
  fs::remove_all(path());
  EXPECT_FALSE(SaveConfig(cfg).has_value());
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_TRUE(SaveConfig(cfg).has_value());
  fs::remove_all(path());
  EXPECT_FALSE(SaveConfig(cfg).has_value());
  SetSaveFailureReporter([&](const std::string& line) { reported.push_back(line); });
  EXPECT_EQ(reported.size(), 3u);

  SetSaveFailureReporter(nullptr);
  fs::remove_all(testing::userSettingsDir());
}

#ifndef _WIN32
// The file holds the access key: only its owner may read it, the copy of an
// undecodable file included, whatever mode an earlier version left on it.
TEST_F(LoadConfigTest, FilesHoldingTheKeyAreOwnerOnly) {
  const std::string ownerOnly = "600";
  auto mode = [](const std::string& p) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask));
    return std::string(octal);
  };
  struct Case {
    const char* name;
    std::optional<fs::perms> before;  // mode of the files found; none: no files
    std::string text;                 // what the stored file holds
  };
  const auto p644 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const Case cases[] = {
      {"first write", std::nullopt, ""},
      {"rewrite of a 0644 file", p644, R"({"auth_key": "kept-key"})"},
      {"rewrite of a 0777 file", fs::perms::all, R"({"auth_key": "kept-key"})"},
      {"undecodable 0644 file over an old 0644 copy", p644, R"({"auth_key": "kept-key",})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clean();
    const bool undecodable = tc.text.find(",}") != std::string::npos;
    if (tc.before) {
      writeText(path(), tc.text);
      fs::permissions(path(), *tc.before);
    }
    if (undecodable) {
      writeText(path() + ".bad", "older copy");
      fs::permissions(path() + ".bad", *tc.before);
    }
    Config cfg = loadAndCheckFile();
    EXPECT_EQ(mode(path()), ownerOnly);
    if (tc.before && !undecodable) {
      EXPECT_EQ(cfg.AuthKey, "kept-key");
    }
    if (undecodable) {
      EXPECT_EQ(readText(path() + ".bad"), tc.text);
      EXPECT_EQ(mode(path() + ".bad"), ownerOnly);
    }
    // Every later save keeps it so.
    EXPECT_FALSE(SaveConfig(cfg).has_value());
    EXPECT_EQ(mode(path()), ownerOnly);
  }
}
#endif

TEST_F(LoadConfigTest, ConcurrentSavesWriteWholeSnapshots) {
  SharedConfig shared(Config{"node_0000000000000000", "203.0.113.7", 443, 3389, false});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 50; ++i) {
        // Both ports change together, so a torn snapshot shows as a mismatch.
        shared.Update([&](Config& c) {
          c.TunnelPort = 1000 * (t + 1) + i;
          c.TargetPort = c.TunnelPort;
          c.AutoStart = !c.AutoStart;
        });
        if (i % 2 == 0) {
          EXPECT_FALSE(shared.Save().has_value());
        } else {
          Config snap = shared.Get();
          EXPECT_EQ(snap.TunnelPort, snap.TargetPort);
          EXPECT_FALSE(SaveConfig(snap).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  Config fromFile{"", "", 0, 0, false};
  ASSERT_TRUE(decodeConfigJson(readText(path()), fromFile));
  EXPECT_EQ(fromFile.TunnelPort, fromFile.TargetPort);
  ASSERT_FALSE(shared.Save().has_value());
  EXPECT_EQ(readText(path()), encodeConfigJson(shared.Get()));
}

}  // namespace
}  // namespace velorift
