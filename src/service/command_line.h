#pragma once
// The program's command line: the boolean flags autostart and version and the
// string flag export-connection, with the conventional flag syntax (-flag,
// --flag, -flag=value, and -flag value for a string; parsing stops at the
// first non-flag, a lone "-", or after "--"). Pure: no I/O.
#include <string>
#include <vector>

namespace velorift {

struct CommandLine {
  // Version: print versionText on standard output, exit 0.
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  bool startSilent = false;
  // -export-connection FILE: write the connection file there and exit,
  // starting nothing else. Empty when not asked for.
  std::string exportConnectionPath;
  // For Help and Error: the full text for standard error (error line, then
  // the usage listing).
  std::string diagnostics;
  int exitStatus() const { return action == Action::Error ? 2 : 0; }
};

// `args` excludes the program name; `program` names it in the usage listing.
CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args);

// Accepted boolean spellings: 1 t T TRUE true True, 0 f F FALSE false False.
bool parseBoolValue(const std::string& text, bool& value);

}  // namespace velorift
