#include "settings/startup_entry.h"

#include "platform/host.h"
#include "platform/system.h"
#include "settings/startup_entry_forms.h"

namespace velorift {

std::string windowsStartupScript(const std::string& exePath) {
  // The empty "" is the window title that start takes as its first quoted word.
  return "@echo off\r\nstart \"\" \"" + exePath + "\" -autostart\r\n";
}

namespace {

// Exec= quoting of the desktop-entry format: the argument in double quotes
// with ", `, $ and \ escaped and % doubled (field codes); then the string
// escapes of the value itself, which a reader undoes before the quoting.
std::string desktopExecValue(const std::string& exePath) {
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" -autostart";
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

std::string xdgAutostartEntry(const std::string& exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velorift RDP Server\n"
         "Exec=" + desktopExecValue(exePath) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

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
  const std::string content = platform::startupEntryFormat() == platform::StartupEntryFormat::WindowsCmdScript
                                  ? windowsStartupScript(*exe)
                                  : xdgAutostartEntry(*exe);
  return platform::writeFile(path, content);
}

}  // namespace velorift
