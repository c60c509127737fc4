// The start-with-session entry: its bytes on both platforms, and the Linux
// XDG autostart file written and removed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/system.h"
#include "settings/startup_entry.h"
#include "settings/startup_entry_forms.h"
#include "test_env.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;

TEST(StartupEntryForms, WindowsScriptBytes) {
  EXPECT_EQ(windowsStartupScript("C:\\Program Files\\Velorift\\velorift-server.exe"),
            "@echo off\r\n"
            "start \"\" \"C:\\Program Files\\Velorift\\velorift-server.exe\" -autostart\r\n");
  // Inserted unchanged, whatever it holds.
  EXPECT_EQ(windowsStartupScript("C:\\a%b&c\\x.exe"),
            "@echo off\r\nstart \"\" \"C:\\a%b&c\\x.exe\" -autostart\r\n");
}

TEST(StartupEntryForms, DesktopEntryExecQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/velorift/velorift-server", "Exec=\"/opt/velorift/velorift-server\" -autostart\n"},
      {"/home/a b/server", "Exec=\"/home/a b/server\" -autostart\n"},
      {"/x/100%/s", "Exec=\"/x/100%%/s\" -autostart\n"},
      // ", `, $ and \ take a backslash, which the value escape doubles again.
      {"/x/\"q\"/$v`c`\\s", "Exec=\"/x/\\\\\"q\\\\\"/\\\\$v\\\\`c\\\\`\\\\\\\\s\" -autostart\n"},
  };
  for (const auto& [exe, execLine] : cases) {
    std::string entry = xdgAutostartEntry(exe);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
    EXPECT_NE(entry.find(execLine), std::string::npos) << entry;
  }
}

class StartupEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::testDir() / "home";
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(StartupEntryTest, PathFromXdgConfigHomeOrHome) {
  EXPECT_EQ(getStartupFilePath(), (home_ / ".config/autostart/VeloriftRDPServer.desktop").string());
  ::setenv("XDG_CONFIG_HOME", (home_.string() + "//cfg/./x/..").c_str(), 1);
  EXPECT_EQ(getStartupFilePath(), (home_ / "cfg/autostart/VeloriftRDPServer.desktop").string());
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // ignored, as XDG says
  EXPECT_EQ(getStartupFilePath(), (home_ / ".config/autostart/VeloriftRDPServer.desktop").string());
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::unsetenv("HOME");
  EXPECT_EQ(getStartupFilePath(), "");
}

TEST_F(StartupEntryTest, EnableWritesTheEntryDisableRemovesIt) {
  const fs::path entry = home_ / ".config/autostart/VeloriftRDPServer.desktop";
  ASSERT_FALSE(fs::exists(entry.parent_path()));
  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());  // creates ~/.config/autostart
  const std::string want = xdgAutostartEntry(*platform::executablePath());
  EXPECT_EQ(testing::readText(entry), want);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());  // twice: one entry, same bytes
  EXPECT_EQ(testing::readText(entry), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1);

  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());  // nothing to remove is fine
}

TEST_F(StartupEntryTest, NoBaseFolderMeansSuccessWithNothingWritten) {
  ::unsetenv("HOME");
  EXPECT_FALSE(SetWindowsAutoStart(true).has_value());
  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(StartupEntryTest, WriteFailureIsReported) {
  // A file where the autostart folder should be.
  fs::create_directories(home_ / ".config");
  testing::writeText(home_ / ".config/autostart", "x");
  Error err = SetWindowsAutoStart(true);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("autostart"), std::string::npos) << *err;
}

}  // namespace
}  // namespace velorift
