#pragma once
// The bytes of the start-with-session entry, one form per platform; pure so
// that both forms are tested on any build.
#include <string>

namespace velorift {

// Windows Startup-folder script: "@echo off" and the start command, each line
// ended by CR LF; the path is inserted unchanged between double quotes.
std::string windowsStartupScript(const std::string& exePath);

// XDG autostart desktop entry whose Exec= starts `exePath` with -autostart,
// quoted by the desktop-entry rules.
std::string xdgAutostartEntry(const std::string& exePath);

}  // namespace velorift
