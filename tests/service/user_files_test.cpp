// The settings file and the log when the executable's folder cannot be
// written (a program unpacked under C:\Program Files and run as a standard
// user): they go to the user's own folders, one log line says so, and the
// access key survives restarts and failed saves. Runs against the Linux
// program (service_black_box_tests) and against velorift-server.exe under
// wine (windows_program_tests, via tools/windows/test.sh); the folder is made
// read-only with the immutable flag, which holds for root and for wine's
// server alike.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_harness.h"

namespace velorift::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string settingsWithKey(const std::string& key, int tunnelPort) {
  return json{{"auth_key", key}, {"server_ip", "198.51.100.7"}, {"tunnel_port", tunnelPort},
              {"target_port", 3389}, {"auto_start", false}}
      .dump(2);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> storedKey(const std::string& path) {
  auto j = json::parse(readText(path), nullptr, false);
  if (!j.is_object() || !j["auth_key"].is_string()) return std::nullopt;
  return j["auth_key"].get<std::string>();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The wine prefix's user folder is shared by every test: clean before and after.
class UserFiles : public ::testing::Test {
 protected:
  void SetUp() override { clearWindowsUserFolder(); }
  void TearDown() override { clearWindowsUserFolder(); }

  // Starts, checks the API answers, exits through the API.
  static void runOnce(ServerProcess& server, const ServerOptions& opts) {
    ASSERT_TRUE(server.start(opts)) << server.stderrText();
    ASSERT_EQ(server.post("/api/exit")->body, "{\"code\":0}\n");
    ASSERT_EQ(server.waitExit(15s), 0) << server.exitReport();
  }
};

// Which key the program keeps, and where it saves it, for each combination
// of a settings file beside the executable and one in the user's folder.
TEST_F(UserFiles, ReadOnlyFolderKeepsTheKeyInTheUserFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> besideKey;  // a settings file beside the executable
    std::optional<std::string> userKey;    // one in the user's folder, from earlier runs
    std::optional<std::string> keptKey;    // nullopt: a fresh one, the same at the next start
  };
  const Case cases[] = {
      {"no settings anywhere", std::nullopt, std::nullopt, std::nullopt},
      {"settings beside the executable only", "beside-key", std::nullopt, "beside-key"},
      {"the user's folder holds the newer saves", "beside-key", "user-key", "user-key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearWindowsUserFolder();
    const int udp = support::freeTunnelPort();
    ServerProcess first;
    ServerOptions opts;
    opts.readOnlyFolder = true;
    if (tc.besideKey) opts.config = settingsWithKey(*tc.besideKey, udp);
    if (tc.userKey) writeText(first.userSettingsFile(), settingsWithKey(*tc.userKey, udp));
    runOnce(first, opts);

    auto key = storedKey(first.userSettingsFile());
    ASSERT_TRUE(key) << readText(first.userSettingsFile());
    if (tc.keptKey) {
      EXPECT_EQ(*key, *tc.keptKey);
    }
    // Nothing was written beside the executable; its settings are as found.
    EXPECT_FALSE(fs::exists(first.exeDir() + "/server.log"));
    if (tc.besideKey) {
      EXPECT_EQ(readText(first.exeDir() + "/server_config.json"), *opts.config);
    } else {
      EXPECT_FALSE(fs::exists(first.exeDir() + "/server_config.json"));
    }

    // One line says where the files went; the key is in no line.
    std::string log = first.logText();
    std::string userFolder = programUnderTest().windows() ? "AppData\\Local\\Velorift" : first.home() + "/.config/velorift";
    EXPECT_NE(log.find("不可写入，设置"), std::string::npos) << log;
    EXPECT_NE(log.find(userFolder), std::string::npos) << log;
    EXPECT_EQ(log.find(*key), std::string::npos) << log;
    EXPECT_NE(log.find("[OK] 加速服务已就绪"), std::string::npos) << log;

    // The next start (same user) keeps the key, and appends to the same log.
    ServerProcess second;
    ServerOptions again;
    again.readOnlyFolder = true;
    again.home = first.home();
    if (tc.besideKey) again.config = opts.config;
    runOnce(second, again);
    EXPECT_EQ(storedKey(second.userSettingsFile()), key);
    EXPECT_GT(second.logText().size(), log.size());
  }
}

// While the executable's folder can be written, its files stay there, even
// when the user's folder holds settings of an earlier read-only run.
TEST_F(UserFiles, WritableFolderKeepsItsOwnFiles) {
  const int udp = support::freeTunnelPort();
  ServerProcess server;
  writeText(server.userSettingsFile(), settingsWithKey("user-key", udp));
  ServerOptions opts;
  opts.config = settingsWithKey("beside-key", udp);
  runOnce(server, opts);
  EXPECT_EQ(storedKey(server.path("server_config.json")), "beside-key");
  EXPECT_EQ(storedKey(server.userSettingsFile()), "user-key");
  EXPECT_FALSE(fs::exists(server.userLogFile()));
  EXPECT_EQ(server.readFile("server.log").find("不可写入"), std::string::npos);
}

// No place takes the settings: the program runs on the key it read, says in
// the log that the key could not be saved and where it tried (never the
// key), and makes no new key.
TEST_F(UserFiles, NoWritablePlaceKeepsTheKeyInMemoryAndSaysSo) {
  const int udp = support::freeTunnelPort();
  ServerProcess server;
  // A file where the user's settings folder should be: it cannot be made.
  std::string userDir = fs::path(server.userSettingsFile()).parent_path().string();
  writeText(userDir, "not a folder");
  ServerOptions opts;
  opts.readOnlyFolder = true;
  opts.config = settingsWithKey("kept-key", udp);
  // On Windows the log shares that folder, so it lives in memory only.
  opts.readyFromApi = true;
  ASSERT_TRUE(server.start(opts)) << server.stderrText();
  std::string log;
  for (auto& line : server.logLines()) log += line + "\n";
  EXPECT_NE(log.find("[X] 设置无法保存，访问密钥仅在本次运行的内存中有效"), std::string::npos) << log;
  EXPECT_NE(log.find(programUnderTest().windows() ? "AppData\\Local\\Velorift" : userDir), std::string::npos) << log;
  EXPECT_EQ(log.find("kept-key"), std::string::npos) << log;
  // Reported once, not at every save (the tunnel's start saved again).
  EXPECT_EQ(log.find("[X] 设置无法保存"), log.rfind("[X] 设置无法保存")) << log;
  // The tunnel runs on the key that was read: the status is served and the
  // file beside the executable is untouched.
  EXPECT_EQ(json::parse(server.get("/api/status")->body)["running"], true);
  EXPECT_EQ(readText(server.exeDir() + "/server_config.json"), *opts.config);
  ASSERT_EQ(server.post("/api/exit")->body, "{\"code\":0}\n");
  EXPECT_EQ(server.waitExit(15s), 0) << server.exitReport();
  std::error_code ec;
  fs::remove(userDir, ec);
}

}  // namespace
}  // namespace velorift::test
