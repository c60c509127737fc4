#pragma once
// Process-level facilities: executable path, environment, local time, secure
// random bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace velorift::platform
