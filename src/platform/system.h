#pragma once
// Process-level facilities: executable path, environment, local time, secure
// random bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace velorift::platform {

// Full path (UTF-8) of the running executable; nullopt when it cannot be had.
std::optional<std::string> executablePath();

// Value of an environment variable (UTF-8); nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);

struct LocalTime {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};
// The machine's local wall-clock time now.
LocalTime localTimeNow();

// Fills buf with n bytes from the OS's cryptographically secure source.
// Returns false when the source fails.
bool secureRandom(void* buf, std::size_t n);

// Path (UTF-8) of `name` in the folder of the running executable; nullopt when
// the executable's path cannot be had.
std::optional<std::string> pathBesideExecutable(const std::string& name);

// The folder of the running executable (no trailing separator); nullopt when
// the executable's path cannot be had.
std::optional<std::string> executableFolder();

// Whether a new file can be created in `dir` now: tries it (a uniquely named
// file that is removed again), since rights, read-only mounts and the like
// cannot be told reliably from the path or its mode bits.
bool canCreateFileIn(const std::string& dir);

// The user's own folders for this program's files when the executable's
// folder cannot be written (not created here). Windows: %LOCALAPPDATA%\Velorift
// (the known folder when the variable is unset) for both. Linux: settings in
// $XDG_CONFIG_HOME/velorift (default ~/.config/velorift), the log and the
// one-copy lock in $XDG_STATE_HOME/velorift (default ~/.local/state/velorift).
// nullopt when the user's home cannot be had.
std::optional<std::string> userSettingsFolder();
std::optional<std::string> userStateFolder();

// Joins a folder and a file name with the system's separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The OS's words for an error number (errno on Linux; a Win32 or Winsock
// code on Windows).
std::string osErrorText(int code);

// Whole content of a file; nullopt when it cannot be read (missing, no access).
std::optional<std::string> readFile(const std::string& path);

// Replaces a file's whole content, creating it when missing (mode 0644 where
// the system has modes). The error names the path and the OS's reason.
Error writeFile(const std::string& path, const std::string& data);

// Like writeFile, for a file that holds a secret: readable and writable by
// the owner alone (mode 0600 where the system has modes), and an existing
// file of wider mode is narrowed before anything is written into it. On
// Windows the folder's access rules apply, as for writeFile.
Error writeOwnerOnlyFile(const std::string& path, const std::string& data);

// Appends `data` at the end of a file in one write, creating it when missing
// (mode 0644). Returns false when it could not open or write the file.
bool appendFile(const std::string& path, const std::string& data);

// Deletes a file; false when it could not (a missing file included).
bool removeFile(const std::string& path);

// Hands memory the process freed back to the system where the allocator
// keeps it (after a burst of traffic, so an idle process stays small).
void releaseFreeMemory();

// Size of a file in bytes; nullopt when it does not exist or cannot be read.
std::optional<std::uint64_t> fileSize(const std::string& path);

// Renames `from` to `to`, replacing `to` when it exists; false when it could
// not (on Windows, for instance, while another program has `to` open).
bool replaceFile(const std::string& from, const std::string& to);

// For a program without a console of its own (the Windows GUI build): when
// standard output or error lead nowhere, sends them to the console of the
// process that started it, if it has one (a command prompt). Handles the
// program was given (a pipe, a file) are kept. Nothing to do elsewhere.
void useParentConsole();

}  // namespace velorift::platform
