#include "activity_log/log_manager.h"

#include <cstdio>

#include "app_files/app_files.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace velorift {

LogManager gLogMgr;

namespace {

std::string timeStamp() {
  platform::LocalTime t = platform::localTimeNow();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

std::string getLogFilePath() {
  // Beside the executable, or the user's state folder when that one cannot
  // be written; the latter is created once, before the first line.
  static const FilePlace place = [] {
    FilePlace p = logFilePlace(currentAppFolders());
    if (p.userFolder) platform::createDirectories(p.dir);
    return p;
  }();
  return place.path;
}

std::string getOldLogFilePath() { return getLogFilePath() + ".1"; }

void LogManager::Append(const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu);
  std::string line = "[" + timeStamp() + "] " + msg;
  lines.push_back(line);
  while (lines.size() > kMaxLines) lines.pop_front();
  // The file write stays under the lock so the file keeps the memory order.
  // A failure leaves the line in memory only; the next Append tries again.
  std::string record = line + "\r\n";
  std::string path = getLogFilePath();
  auto size = platform::fileSize(path);
  if (size && *size > 0 && *size + record.size() > maxFileBytes) {
    // One old file is kept; when it cannot be replaced (held open by another
    // program) the current file goes on growing until the next try.
    (void)platform::replaceFile(path, getOldLogFilePath());
  }
  (void)platform::appendFile(path, record);
}

std::vector<std::string> LogManager::GetLines() {
  std::lock_guard<std::mutex> lock(mu);
  return std::vector<std::string>(lines.begin(), lines.end());
}

void LogManager::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  lines.clear();
}

}  // namespace velorift
