#pragma once
// The program's command line: two boolean flags, autostart and version, with
// the conventional flag syntax (-flag, --flag, -flag=value; parsing stops at the
// first non-flag, a lone "-", or after "--"). Pure: no I/O.
#include <string>
#include <vector>

namespace velorift {

struct CommandLine {
  // Version: print versionText on standard output, exit 0.
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  bool startSilent = false;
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
