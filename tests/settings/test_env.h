#pragma once
// Keeps the settings tests on this machine: the Remote Desktop port comes from
// a test xrdp.ini and the address-echo phase asks a closed loopback port.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velorift::testing {

inline std::filesystem::path testDir() {
  auto dir = std::filesystem::temp_directory_path() / ("velorift-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Removes this process's test folder when the process ends.
struct TestDirCleanup {
  ~TestDirCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("velorift-settings-" + std::to_string(::getpid())),
                                ec);
  }
};
inline TestDirCleanup testDirCleanup;

// Port 1 on loopback refuses at once.
inline void useLoopbackOnlyDetection(int rdpPort) {
  auto ini = testDir() / "xrdp.ini";
  writeText(ini, "[Globals]\nport=" + std::to_string(rdpPort) + "\n");
  ::setenv("VELORIFT_XRDP_INI", ini.c_str(), 1);
  ::setenv("VELORIFT_ECHO_URLS", "http://127.0.0.1:1/", 1);
}

}  // namespace velorift::testing
