/*
 * Decides where the settings and the log live. The choosing functions work only on the AppFolders
 * passed in and touch no disk; currentAppFolders does the probing once and supplies that snapshot.
 */
#include "app_files/app_files.h"

#include "platform/system.h"

namespace velorift {

namespace {
constexpr const char* kSettingsName = "server_config.json";
constexpr const char* kLogName = "server.log";

FilePlace beside(const AppFolders& f, const char* name) { return {f.exeDir, platform::joinPath(f.exeDir, name), false}; }
FilePlace inUserFolder(const std::string& dir, const char* name) { return {dir, platform::joinPath(dir, name), true}; }
}  // namespace

std::vector<FilePlace> settingsFilePlaces(const AppFolders& f) {
  std::vector<FilePlace> places;
  // Without a user folder the place beside the executable is listed even if unwritable, so the
  // list always holds one or two places.
  if (f.exeDirWritable || !f.userSettingsDir) {
    places.push_back(beside(f, kSettingsName));
    if (f.userSettingsDir) places.push_back(inUserFolder(*f.userSettingsDir, kSettingsName));
  } else {
    places.push_back(inUserFolder(*f.userSettingsDir, kSettingsName));
    places.push_back(beside(f, kSettingsName));
  }
  return places;
}

FilePlace logFilePlace(const AppFolders& f) {
  if (f.exeDirWritable || !f.userStateDir) return beside(f, kLogName);
  return inUserFolder(*f.userStateDir, kLogName);
}

std::optional<std::string> userFolderNote(const AppFolders& f) {
  if (f.exeDirWritable) return std::nullopt;
  // An empty exeDir means the working folder, shown as "." so the message still names something.
  std::string exe = f.exeDir.empty() ? "." : f.exeDir;
  std::string settings = f.userSettingsDir.value_or(exe);
  std::string log = logFilePlace(f).dir;
  // One shared folder, as on Windows, gets the shorter sentence.
  if (settings == log) return "[*] 程序所在文件夹 " + exe + " 不可写入，设置与日志改存于 " + settings;
  return "[*] 程序所在文件夹 " + exe + " 不可写入，设置改存于 " + settings + "，日志改存于 " + log;
}

const AppFolders& currentAppFolders() {
  // A function-local static: threads racing to the first call still run the probe once.
  static const AppFolders folders = [] {
    AppFolders f;
    f.exeDir = platform::executableFolder().value_or("");
    f.exeDirWritable = platform::canCreateFileIn(f.exeDir.empty() ? "." : f.exeDir);
    f.userSettingsDir = platform::userSettingsFolder();
    f.userStateDir = platform::userStateFolder();
    return f;
  }();
  return folders;
}

}  // namespace velorift
