#pragma once
// The console program: its arguments, and the console it runs in.
#include <string>
#include <vector>

namespace velorift::platform {

// The command line's arguments after the program name, as UTF-8. Windows
// hands main() its arguments in the ANSI code page, which garbles a path
// with other characters; they are read again from the wide command line.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// True when the console window was made for this process alone (Windows: it
// was started by a double-click, and the window closes the moment it ends,
// so a last message would go unread). Always false on Linux, where a
// terminal outlives the programs it runs.
bool consoleIsThisProcessAlone();

}  // namespace velorift::platform
