#include "settings/startup_entry.h"

#include "platform/host.h"
#include "platform/system.h"

namespace velorift {

std::string getStartupFilePath() { return platform::startupEntryPath(); }

Error SetWindowsAutoStart(bool enable) {
  const std::string path = getStartupFilePath();
  if (path.empty()) return std::nullopt;  // no Startup folder to speak of

  if (!enable) {
    // Removing an entry that is already gone is what the operator asked for.
    (void)platform::removeFile(path);
    return std::nullopt;
  }

  auto exe = platform::executablePath();
  if (!exe) return std::string("cannot determine the path of the running executable");
  if (auto err = platform::prepareStartupFolder(path)) return err;
  return platform::writeFile(path, platform::startupEntryContent(*exe));
}

}  // namespace velorift
