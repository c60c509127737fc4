// The Windows desktop seam on its own: the browser candidates in order, the
// PATH search (never the current folder, PATHEXT), child processes with
// quoted arguments, terminate and wait, and folder creation. Run under wine
// by tools/windows/test.sh.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"

namespace velorift::platform {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sets environment variables for one test and puts them back afterwards.
class EnvScope {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, getEnv(name));
    put(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velorift-desktop-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string dir(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p);
    return p.string();
  }
  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  static std::string helper() {
    return (fs::path(*executablePath()).parent_path() / "fake_browser.exe").string();
  }
  fs::path root_;
  EnvScope env_;
};

TEST_F(DesktopTest, BrowserCandidatesInOrderThenPath) {
  const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
  std::string local = dir("local"), pf = dir("pf"), pf86 = dir("pf86"), path1 = dir("path1"), path2 = dir("path2");
  env_.set("LOCALAPPDATA", local);
  env_.set("PROGRAMFILES", pf);
  env_.set("PROGRAMFILES(X86)", pf86);
  env_.set("PATH", path1 + ";" + path2);
  EXPECT_EQ(findAppModeBrowser(), std::nullopt);

  touch(path2 + "\\chrome.exe");
  EXPECT_EQ(findAppModeBrowser(), path2 + "\\chrome.exe");
  touch(path2 + "\\msedge.exe");
  EXPECT_EQ(findAppModeBrowser(), path2 + "\\msedge.exe");  // msedge before chrome
  touch(path1 + "\\msedge.exe");
  EXPECT_EQ(findAppModeBrowser(), path1 + "\\msedge.exe");  // PATH in its order
  touch(pf86 + "\\" + edge);
  EXPECT_EQ(findAppModeBrowser(), pf86 + "\\" + edge);       // candidate 5
  touch(pf + "\\" + edge);
  EXPECT_EQ(findAppModeBrowser(), pf + "\\" + edge);         // candidate 4
  fs::create_directories(local + "\\" + edge);               // a folder is no candidate
  EXPECT_EQ(findAppModeBrowser(), pf + "\\" + edge);
  fs::remove(local + "\\" + edge);
  touch(local + "\\" + edge);
  EXPECT_EQ(findAppModeBrowser(), local + "\\" + edge);      // candidate 3

  // Unset or empty: that candidate is skipped.
  env_.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(findAppModeBrowser(), pf + "\\" + edge);
  env_.set("PROGRAMFILES", "");
  EXPECT_EQ(findAppModeBrowser(), pf86 + "\\" + edge);
}

TEST_F(DesktopTest, PathSearchNeverLooksInTheCurrentFolder) {
  std::string cwd = dir("cwd"), bin = dir("bin");
  touch(cwd + "\\tool.exe");
  touch(cwd + "\\other.cmd");
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  SetCurrentDirectoryA(cwd.c_str());
  // Empty and relative entries would mean the current folder.
  env_.set("PATH", ";.;bin;" + bin);
  env_.set("PATHEXT", ".COM;.EXE;.CMD");
  EXPECT_EQ(findOnPath("tool.exe"), std::nullopt);
  EXPECT_EQ(findOnPath("tool"), std::nullopt);
  touch(bin + "\\tool.exe");
  EXPECT_EQ(findOnPath("tool.exe"), bin + "\\tool.exe");
  // PATHEXT's spelling; Windows names are case-insensitive.
  EXPECT_EQ(lower(findOnPath("tool").value_or("")), lower(bin + "\\tool.exe"));
  touch(bin + "\\other.cmd");
  EXPECT_EQ(lower(findOnPath("other").value_or("")), lower(bin + "\\other.cmd"));
  EXPECT_EQ(findOnPath("..\\cwd\\tool.exe"), std::nullopt);  // a name, not a path
  SetCurrentDirectoryW(old);
}

TEST_F(DesktopTest, ChildGetsItsArgumentsQuotedAndCanBeEnded) {
  // The stand-in browser records its arguments beside itself.
  std::string bin = dir("browser");
  fs::copy_file(helper(), bin + "\\fake browser.exe");
  const std::vector<std::string> args = {"--app=http://127.0.0.1:1/", "with space", "quote\"inside",
                                         "trailing\\", "back\\\\slash\" x", "", "中文"};
  Error err;
  auto child = startProcess(bin + "\\fake browser.exe", args, &err);
  ASSERT_TRUE(child) << *err;
  std::string launches = bin + "\\launches.txt";
  for (int i = 0; i < 200 && !fs::exists(launches); ++i) Sleep(50);
  Sleep(200);
  std::ifstream in(launches, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 1], args[i]) << i;

  EXPECT_TRUE(child->running());
  child->terminate();
  EXPECT_EQ(child->wait(), 1);
  EXPECT_FALSE(child->running());
  child->terminate();  // ended: nothing happens
  EXPECT_FALSE(startProcess(bin + "\\missing.exe", {}, &err));
  EXPECT_TRUE(err);
}

TEST_F(DesktopTest, DefaultBrowserFallbackIsRundll32FromPath) {
  // A stand-in rundll32 on PATH, and one in the current folder that must
  // not be taken.
  std::string bin = dir("sys"), cwd = dir("cwd2");
  fs::copy_file(helper(), bin + "\\rundll32.exe");
  fs::copy_file(helper(), cwd + "\\rundll32.exe");
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  SetCurrentDirectoryA(cwd.c_str());
  env_.set("PATH", bin);
  env_.set("PATHEXT", ".COM;.EXE");
  openWithDefaultBrowser("http://127.0.0.1:28890/");
  SetCurrentDirectoryW(old);
  std::string launches = bin + "\\launches.txt";
  for (int i = 0; i < 200 && !fs::exists(launches); ++i) Sleep(50);
  Sleep(200);
  std::ifstream in(launches, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "url.dll,FileProtocolHandler");
  EXPECT_EQ(lines[2], "http://127.0.0.1:28890/");
  EXPECT_FALSE(fs::exists(cwd + "\\launches.txt"));
  // The stand-in stays open like a browser; end it by its process id.
  DWORD pid = static_cast<DWORD>(std::stoul(lines[0]));
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

TEST_F(DesktopTest, CreateDirectoriesMakesEveryParent) {
  std::string base = dir("mk");
  EXPECT_TRUE(createDirectories(base + "\\a\\b/c"));
  EXPECT_TRUE(fs::is_directory(base + "\\a\\b\\c"));
  EXPECT_TRUE(createDirectories(base + "\\a\\b\\c"));  // already there
  touch(base + "\\file");
  EXPECT_FALSE(createDirectories(base + "\\file\\sub"));
  EXPECT_FALSE(createDirectories(""));
}

// Error numbers read as words: the system's text, or Windows' own wording
// for the socket errors wine has no text for; the number follows.
TEST(ErrorText, WordsForWin32AndWinsockNumbers) {
  struct Case {
    int code;
    const char* words;
  };
  const Case cases[] = {
      {10048, "Only one usage of each socket address"},  // WSAEADDRINUSE
      {10049, "The requested address is not valid"},     // WSAEADDRNOTAVAIL
      {5, "denied"},                                      // ERROR_ACCESS_DENIED
  };
  for (const auto& tc : cases) {
    std::string text = osErrorText(tc.code);
    EXPECT_NE(text.find(tc.words), std::string::npos) << tc.code << ": " << text;
    EXPECT_NE(text.find("(" + std::to_string(tc.code) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find("socket error"), std::string::npos) << text;
  }
  EXPECT_EQ(osErrorText(0x7FFFFFF0).rfind("unknown error (", 0), 0u);
}

}  // namespace
}  // namespace velorift::platform
