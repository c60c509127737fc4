// The activity log: line format, the 200-line window and server.log beside the
// test executable.
#include <gtest/gtest.h>
#include <time.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "activity_log/log_manager.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The running test executable, found independently of the code under test.
fs::path executableFile() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return fs::path(buf);
#else
  return fs::canonical("/proc/self/exe");
#endif
}

#ifndef _WIN32
// The time stamp's text as the log shows it.
std::string stampOf(const std::string& line) { return line.substr(1, 8); }
#endif

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    std::error_code ec;
    fs::remove_all(getLogFilePath(), ec);
    fs::remove_all(getOldLogFilePath(), ec);
  }
  static std::string file() { return readText(getLogFilePath()); }
};

TEST_F(LogManagerTest, LogFileLivesBesideTheExecutable) {
  EXPECT_EQ(fs::path(getLogFilePath()).filename(), "server.log");
  EXPECT_EQ(fs::path(getLogFilePath()).parent_path(), executableFile().parent_path());
}

TEST_F(LogManagerTest, LineFormat) {
  static const std::regex form(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] .*)");
  LogManager log;
  EXPECT_TRUE(log.GetLines().empty());
  log.Append("[OK] started");
  log.Append("");
  log.Append("two\nlines");
  log.Append("<b>&amp;</b> 中文");
  auto lines = log.GetLines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string msgs[] = {"[OK] started", "", "two\nlines", "<b>&amp;</b> 中文"};
  std::string wantFile;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 11) + "x", form)) << lines[i];
    EXPECT_EQ(lines[i].substr(11), msgs[i]);
    wantFile += lines[i] + "\r\n";
  }
  EXPECT_EQ(lines[1].size(), 11u);  // ends with the space after "]"
  EXPECT_EQ(file(), wantFile);
}

#ifndef _WIN32  // wine takes the time zone from the host, not from this process
TEST_F(LogManagerTest, TimeIsLocalWithLeadingZeros) {
  const char* oldTz = ::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  // UTC+09:30 has no daylight saving, so the expected stamp is plain arithmetic.
  ::setenv("TZ", "<+0930>-9:30", 1);
  ::tzset();
  LogManager log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t before = ::time(nullptr) + 9 * 3600 + 30 * 60;
    log.Append("x");
    time_t after = ::time(nullptr) + 9 * 3600 + 30 * 60;
    if (before != after) continue;  // a second boundary passed; try again
    struct tm tm {};
    ::gmtime_r(&before, &tm);
    char want[16];
    std::snprintf(want, sizeof want, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(stampOf(log.GetLines().back()), want);
    break;
  }
  if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}
#endif

TEST_F(LogManagerTest, SlidingWindowOf200AndTheWholeFile) {
  LogManager log;
  for (int i = 1; i <= 201; ++i) log.Append("msg " + std::to_string(i));
  auto lines = log.GetLines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().substr(11), "msg 2");
  EXPECT_EQ(lines.back().substr(11), "msg 201");

  std::string text = file();
  std::size_t count = 0;
  for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++count;
  EXPECT_EQ(count, 201u);
  EXPECT_EQ(text.substr(11, 7), "msg 1\r\n");
}

TEST_F(LogManagerTest, ClearEmptiesMemoryOnly) {
  LogManager log;
  log.Append("a");
  log.Append("b");
  auto copy = log.GetLines();
  log.Clear();
  EXPECT_TRUE(log.GetLines().empty());
  EXPECT_EQ(copy.size(), 2u);  // the caller's copy is its own
  log.Append("c");
  ASSERT_EQ(log.GetLines().size(), 1u);
  EXPECT_EQ(log.GetLines()[0].substr(11), "c");
  const std::string text = file();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(LogManagerTest, AppendsToAnExistingFile) {
  std::ofstream(getLogFilePath(), std::ios::binary) << "old line\r\n";
  LogManager log;
  log.Append("new");
  EXPECT_EQ(file(), "old line\r\n" + log.GetLines()[0] + "\r\n");
}

TEST_F(LogManagerTest, UnwritableFileKeepsLinesInMemory) {
  fs::create_directory(getLogFilePath());  // a folder where the file should be
  LogManager log;
  log.Append("kept");
  ASSERT_EQ(log.GetLines().size(), 1u);
  EXPECT_EQ(log.GetLines()[0].substr(11), "kept");
  fs::remove(getLogFilePath());
  log.Append("next");  // the next Append tries the file again
  EXPECT_EQ(file(), log.GetLines()[1] + "\r\n");
}

TEST_F(LogManagerTest, ConcurrentAppendsKeepFileAndMemoryInOneOrder) {
  constexpr int kThreads = 4, kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        gLogMgr.Append("t" + std::to_string(t) + " #" + std::to_string(i));
        if (i % 10 == 0) (void)gLogMgr.GetLines();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = gLogMgr.GetLines();
  ASSERT_EQ(lines.size(), LogManager::kMaxLines);
  std::string text = file();
  std::vector<std::string> fileLines;
  for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
    fileLines.push_back(text.substr(pos, end - pos));
  ASSERT_EQ(fileLines.size(), std::size_t(kThreads * kPerThread));
  // Memory holds exactly the file's newest 200 lines, in the same order.
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), fileLines.end() - LogManager::kMaxLines));
  gLogMgr.Clear();
}

std::vector<std::string> recordsOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
    out.push_back(text.substr(pos, end - pos));
  return out;
}

TEST_F(LogManagerTest, FileRotatesPastItsSizeKeepingOneOldFile) {
  constexpr std::uint64_t kLimit = 1000;
  LogManager log(kLimit);
  // 20-byte records: "[HH:MM:SS] " + 7 characters + CR LF.
  std::vector<std::string> messages;
  for (int i = 0; i < 130; ++i) {
    char msg[16];
    std::snprintf(msg, sizeof msg, "msg%04d", i);
    messages.push_back(msg);
    log.Append(msg);
    EXPECT_LE(fs::file_size(getLogFilePath()), kLimit) << i;
  }
  auto current = recordsOf(file());
  auto old = recordsOf(readText(getOldLogFilePath()));
  // 50 records fill a file; 130 = two full files and 30 lines: the oldest
  // file is gone, the one after it is server.log.1.
  ASSERT_EQ(current.size(), 30u);
  ASSERT_EQ(old.size(), 50u);
  for (std::size_t i = 0; i < old.size(); ++i) EXPECT_EQ(old[i].substr(11), messages[50 + i]);
  for (std::size_t i = 0; i < current.size(); ++i) EXPECT_EQ(current[i].substr(11), messages[100 + i]);
  // The line format and the page's view are unchanged.
  EXPECT_EQ(current.back(), log.GetLines().back());
  EXPECT_EQ(log.GetLines().size(), 130u);
  EXPECT_FALSE(fs::exists(getOldLogFilePath() + ".1"));
}

TEST_F(LogManagerTest, LineLongerThanTheLimitIsWrittenWhole) {
  LogManager log(64);
  log.Append("short");
  std::string longMsg(200, 'x');
  log.Append(longMsg);
  auto current = recordsOf(file());
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].substr(11), longMsg);
  EXPECT_EQ(recordsOf(readText(getOldLogFilePath())).at(0).substr(11), "short");
  log.Append("next");  // the oversized file is rotated at once
  EXPECT_EQ(recordsOf(file()).at(0).substr(11), "next");
}

TEST_F(LogManagerTest, ProgramLogIsBounded) {
  std::string chunk(1000, 'y');
  for (int i = 0; i < 4300; ++i) gLogMgr.Append(chunk);  // about 4.3 MB of records
  EXPECT_LE(fs::file_size(getLogFilePath()), LogManager::kMaxFileBytes);
  EXPECT_GT(fs::file_size(getOldLogFilePath()), LogManager::kMaxFileBytes - 1100);
  gLogMgr.Clear();
}

}  // namespace
}  // namespace velorift
