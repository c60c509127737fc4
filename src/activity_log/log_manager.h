#pragma once
// The operator-facing activity log: the newest 200 lines in memory, every line
// appended to server.log beside the executable.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velorift {

class LogManager {
 public:
  static constexpr std::size_t kMaxLines = 200;

  void Append(const std::string& msg);
  std::vector<std::string> GetLines();
  void Clear();

 private:
  std::mutex mu;  // innermost lock of the program: guards lines and the file write
  std::deque<std::string> lines;
};

std::string getLogFilePath();

extern LogManager gLogMgr;

}  // namespace velorift
