#pragma once
// Folders: what lies in one, the current one, and whether two are one.
// (The executable's folder and joinPath are in system.h.)
#include <optional>
#include <string>
#include <vector>

namespace velorift::platform {

// Names (UTF-8, no folder part) of the regular files in `folder`, in no
// particular order; nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> listFiles(const std::string& folder);

// The process's current folder; nullopt when it cannot be had.
std::optional<std::string> currentFolder();

// Whether two paths name the same folder as this system compares names.
bool sameFolder(const std::string& a, const std::string& b);

}  // namespace velorift::platform
