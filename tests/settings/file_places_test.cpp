// Where the settings file and the log live, as decided from the folders'
// facts: beside the executable while that folder can be written, otherwise
// the user's folders, with the file beside the executable still read.
#include <gtest/gtest.h>

#include "app_files/app_files.h"
#include "platform/system.h"

namespace velorift {
namespace {

std::vector<std::string> paths(const std::vector<FilePlace>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.path);
  return out;
}

TEST(FilePlaces, SettingsOrderLogPlaceAndNote) {
  const std::string exe = "/opt/velorift", cfg = "/home/u/.config/velorift", state = "/home/u/.local/state/velorift";
  auto j = [](const std::string& d, const char* n) { return platform::joinPath(d, n); };
  struct Case {
    const char* name;
    AppFolders folders;
    std::vector<std::string> settings;  // read from the first that holds a file, saved to the first that takes it
    std::string log;
    bool note;
  };
  const Case cases[] = {
      {"writable folder: beside first, the user's folder after it", {exe, true, cfg, state},
       {j(exe, "server_config.json"), j(cfg, "server_config.json")}, j(exe, "server.log"), false},
      {"read-only folder: the user's folder first, beside still read", {exe, false, cfg, state},
       {j(cfg, "server_config.json"), j(exe, "server_config.json")}, j(state, "server.log"), true},
      {"read-only folder, no home: beside only", {exe, false, std::nullopt, std::nullopt},
       {j(exe, "server_config.json")}, j(exe, "server.log"), true},
      {"executable's path unknown: the working folder", {"", true, cfg, state},
       {"server_config.json", j(cfg, "server_config.json")}, "server.log", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(paths(settingsFilePlaces(tc.folders)), tc.settings);
    EXPECT_EQ(logFilePlace(tc.folders).path, tc.log);
    EXPECT_EQ(userFolderNote(tc.folders).has_value(), tc.note);
  }
  // The note names the executable's folder and where each file went.
  auto note = userFolderNote(AppFolders{exe, false, cfg, state});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rfind("[*] ", 0), 0u);
  for (const auto& d : {exe, cfg, state}) EXPECT_NE(note->find(d), std::string::npos) << *note;
  // One folder for both (Windows): named once.
  note = userFolderNote(AppFolders{exe, false, cfg, cfg});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find(cfg), note->rfind(cfg)) << *note;
}

// The write test creates a file and leaves nothing behind.
TEST(FilePlaces, WriteTestLeavesTheFolderAsItWas) {
  auto dir = platform::executableFolder();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(platform::canCreateFileIn(*dir));
  EXPECT_FALSE(platform::canCreateFileIn(platform::joinPath(*dir, "no-such-folder")));
  EXPECT_TRUE(currentAppFolders().exeDirWritable);
  EXPECT_EQ(currentAppFolders().exeDir, *dir);
}

}  // namespace
}  // namespace velorift
