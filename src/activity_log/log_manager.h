#pragma once
// The operator-facing activity log: the newest 200 lines in memory, every line
// appended to server.log beside the executable (or in the user's state folder
// when that folder cannot be written, app_files.h). The file is bounded: past
// kMaxFileBytes it becomes server.log.1 (replacing the one before) and a new
// server.log begins, so a flood of events cannot fill the disk.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velorift {

class LogManager {
 public:
  static constexpr std::size_t kMaxLines = 200;
  static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

  explicit LogManager(std::uint64_t maxFileBytes = kMaxFileBytes) : maxFileBytes(maxFileBytes) {}

  void Append(const std::string& msg);
  std::vector<std::string> GetLines();
  void Clear();

 private:
  std::mutex mu;  // innermost lock of the program: guards lines and the file write
  std::deque<std::string> lines;
  std::uint64_t maxFileBytes;
};

std::string getLogFilePath();
// Where server.log goes when it is rotated: the same path with ".1".
std::string getOldLogFilePath();

extern LogManager gLogMgr;

}  // namespace velorift
