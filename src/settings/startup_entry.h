#pragma once
// Start with the user's session: a script (Windows) or an XDG autostart entry
// (Linux) that starts this executable with -autostart.
#include <string>

#include "common/error.h"

namespace velorift {

Error SetWindowsAutoStart(bool enable);
std::string getStartupFilePath();

}  // namespace velorift
