#pragma once
// velorift-server -export-connection FILE.
#include <string>

namespace velorift {

// Loads the settings as a start does (host detection included), writes the
// connection file for them to `path` and reports on standard output (errors
// on standard error); nothing else starts. Returns the exit status.
int runExportConnection(const std::string& path);

}  // namespace velorift
