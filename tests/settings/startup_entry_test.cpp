// The start-with-session entry: its bytes on both platforms, and the file
// written and removed (XDG autostart on Linux, the Startup-folder script on
// Windows).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/system.h"
#include "settings/startup_entry.h"
#include "settings/startup_entry_forms.h"
#include "test_env.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;

// The empty quotes after "start" are the window title. Without them, start would take the quoted
// path as the title and not run the program. Lines end in CRLF.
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
    // The opening two lines are fixed, whereas the Exec line may stand anywhere after them. Its
    // closing newline is part of the search, so extra arguments after -autostart would fail.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
    EXPECT_NE(entry.find(execLine), std::string::npos) << entry;
  }
}

#ifndef _WIN32
// Gives each test an empty home folder of its own, so that enabling autostart never touches the
// real user's session.
class StartupEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::testDir() / "home";
    fs::remove_all(home_);
    fs::create_directories(home_);
    testing::setEnv("HOME", home_.string());
    // test_env.h sets this variable at static initialisation, and it takes precedence over HOME;
    // left in place, the entry would land outside home_.
    testing::unsetEnv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(StartupEntryTest, PathFromXdgConfigHomeOrHome) {
  EXPECT_EQ(getStartupFilePath(), (home_ / ".config/autostart/VeloriftRDPServer.desktop").string());
  // The path is normalised as well as joined: the double slash, "/./" and "x/.." all drop out,
  // leaving home_/cfg.
  testing::setEnv("XDG_CONFIG_HOME", home_.string() + "//cfg/./x/..");
  EXPECT_EQ(getStartupFilePath(), (home_ / "cfg/autostart/VeloriftRDPServer.desktop").string());
  testing::setEnv("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as XDG says
  EXPECT_EQ(getStartupFilePath(), (home_ / ".config/autostart/VeloriftRDPServer.desktop").string());
  // An empty variable counts as unset, and with HOME gone too there is no base folder, which is
  // reported as an empty path.
  testing::setEnv("XDG_CONFIG_HOME", "");
  testing::unsetEnv("HOME");
  EXPECT_EQ(getStartupFilePath(), "");
}

TEST_F(StartupEntryTest, EnableWritesTheEntryDisableRemovesIt) {
  const fs::path entry = home_ / ".config/autostart/VeloriftRDPServer.desktop";
  // Makes sure the folder is really missing, so that the call below has to create it.
  ASSERT_FALSE(fs::exists(entry.parent_path()));
  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());  // creates ~/.config/autostart
  // Built by the same function the code under test relies on, so this checks which path goes in
  // and that the bytes arrive whole; the quoting itself is covered by DesktopEntryExecQuoting.
  const std::string want = xdgAutostartEntry(*platform::executablePath());
  EXPECT_EQ(testing::readText(entry), want);
  // Exactly 0644: the comparison covers all nine permission bits, so an execute bit or a missing
  // read bit fails too.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());  // twice: one entry, same bytes
  EXPECT_EQ(testing::readText(entry), want);
  // Counts everything in the folder, so a leftover temporary file would show up as well as a
  // second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1);

  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());  // nothing to remove is fine
}

// SetUp has already removed XDG_CONFIG_HOME, so dropping HOME leaves no place for the entry. Both
// calls then do nothing and return no error.
TEST_F(StartupEntryTest, NoBaseFolderMeansSuccessWithNothingWritten) {
  testing::unsetEnv("HOME");
  EXPECT_FALSE(SetWindowsAutoStart(true).has_value());
  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(StartupEntryTest, WriteFailureIsReported) {
  // A file where the autostart folder should be.
  fs::create_directories(home_ / ".config");
  // With a plain file under that name the folder can't be created, whatever rights the test runs
  // with, so the failure doesn't depend on permissions.
  testing::writeText(home_ / ".config/autostart", "x");
  Error err = SetWindowsAutoStart(true);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("autostart"), std::string::npos) << *err;
}
#else
// %APPDATA% points into the test folder; its Startup folder exists as it does
// in a real profile.
class StartupEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appData_ = testing::testDir() / "AppData" / "Roaming";
    fs::remove_all(appData_);
    startup_ = appData_ / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
    // Created here because SetWindowsAutoStart doesn't make this folder itself;
    // MissingStartupFolderIsReportedNotCreated relies on that.
    fs::create_directories(startup_);
    testing::setEnv("APPDATA", appData_.string());
  }
  void TearDown() override {
    fs::remove_all(appData_);
    if (saved_) testing::setEnv("APPDATA", *saved_);
  }
  fs::path appData_, startup_;
  // Initialised when the fixture is constructed, which is before SetUp changes APPDATA. Read any
  // later, it would hold the test folder, and TearDown would put back the wrong value.
  std::optional<std::string> saved_ = platform::getEnv("APPDATA");
};

TEST_F(StartupEntryTest, PathInTheStartupFolder) {
  EXPECT_EQ(getStartupFilePath(), (startup_ / "VeloriftRDPServer.cmd").string());
  // A trailing backslash must not end up doubled in the result.
  testing::setEnv("APPDATA", appData_.string() + "\\");
  EXPECT_EQ(getStartupFilePath(), (startup_ / "VeloriftRDPServer.cmd").string());
  testing::setEnv("APPDATA", "");
  EXPECT_EQ(getStartupFilePath(), "");
  testing::unsetEnv("APPDATA");
  EXPECT_EQ(getStartupFilePath(), "");
}

TEST_F(StartupEntryTest, EnableWritesTheScriptDisableRemovesIt) {
  const fs::path entry = startup_ / "VeloriftRDPServer.cmd";
  // The path comes from the tests' own lookup, so a wrong executable path in the code under test
  // can't hide by appearing on both sides.
  const std::string want =
      "@echo off\r\nstart \"\" \"" + testing::executableFile().string() + "\" -autostart\r\n";
  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());
  EXPECT_EQ(testing::readText(entry), want);

  ASSERT_FALSE(SetWindowsAutoStart(true).has_value());  // twice: one entry, same bytes
  EXPECT_EQ(testing::readText(entry), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(startup_), fs::directory_iterator{}), 1);

  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(SetWindowsAutoStart(false).has_value());  // nothing to remove is fine
}

TEST_F(StartupEntryTest, NoAppDataMeansSuccessWithNothingWritten) {
  // Unset and empty are separate states of the variable, and both must count as having no folder.
  for (bool empty : {false, true}) {
    if (empty) testing::setEnv("APPDATA", ""); else testing::unsetEnv("APPDATA");
    EXPECT_FALSE(SetWindowsAutoStart(true).has_value());
    EXPECT_FALSE(SetWindowsAutoStart(false).has_value());
  }
  EXPECT_TRUE(fs::is_empty(startup_));
}

TEST_F(StartupEntryTest, MissingStartupFolderIsReportedNotCreated) {
  fs::remove_all(startup_);
  // Unlike the XDG side, which creates its autostart folder, a missing Startup folder is an error
  // that names the script, and the folder stays missing.
  Error err = SetWindowsAutoStart(true);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("VeloriftRDPServer.cmd"), std::string::npos) << *err;
  EXPECT_FALSE(fs::exists(startup_));
}
#endif

}  // namespace
}  // namespace velorift
