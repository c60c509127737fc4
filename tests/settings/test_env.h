#pragma once
// Keeps the settings tests on this machine: the Remote Desktop port comes from
// a test xrdp.ini (Linux) or a test registry value (Windows), and the
// address-echo phase asks a closed loopback port. The few OS calls the tests
// need themselves are in test_os.cpp.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velorift::testing {

// Environment of this process, as the code under test reads it.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
unsigned long processId();
// The running test executable, found independently of the code under test.
std::filesystem::path executableFile();

#ifdef _WIN32
// PortNumber under HKLM\...\WinStations\RDP-Tcp for the length of a test: the
// key is created when missing and deleted again; a value that was there
// before is put back.
class RdpPortValue {
 public:
  RdpPortValue();
  ~RdpPortValue();
  RdpPortValue(const RdpPortValue&) = delete;
  RdpPortValue& operator=(const RdpPortValue&) = delete;

  // Stores `data` as PortNumber with the registry type `type` (REG_DWORD, ...).
  void set(unsigned long type, const std::string& data);
  void setDword(uint32_t v);
  void removeValue();
  // Deletes the whole key; false when it existed before this object (then it
  // stays).
  bool removeKey();

 private:
  std::wstring createdRoot_;  // the outermost key this object created, if any
  bool hadValue_ = false;
  unsigned long oldType_ = 0;
  std::string oldData_;
};
#endif

inline std::filesystem::path testDir() {
  auto dir = std::filesystem::temp_directory_path() / ("velorift-settings-" + std::to_string(processId()));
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
                                    ("velorift-settings-" + std::to_string(processId())),
                                ec);
  }
};
inline TestDirCleanup testDirCleanup;

// The store's fallback folders (used when a save beside the executable
// fails) inside the test folder, never the real user's; set before the
// store looks at them for the first time, at static initialisation.
inline std::filesystem::path userSettingsDir() {
#ifdef _WIN32
  return testDir() / "local" / "Velorift";
#else
  return testDir() / "config" / "velorift";
#endif
}
struct UserFoldersInTestDir {
  UserFoldersInTestDir() {
#ifdef _WIN32
    setEnv("LOCALAPPDATA", (testDir() / "local").string());
#else
    setEnv("XDG_CONFIG_HOME", (testDir() / "config").string());
    setEnv("XDG_STATE_HOME", (testDir() / "state").string());
#endif
  }
};
inline UserFoldersInTestDir userFoldersInTestDir;

// Port 1 on loopback refuses at once.
inline void useLoopbackOnlyDetection(int rdpPort) {
#ifdef _WIN32
  static RdpPortValue value;  // put back when the process ends
  value.setDword(static_cast<uint32_t>(rdpPort));
#else
  auto ini = testDir() / "xrdp.ini";
  writeText(ini, "[Globals]\nport=" + std::to_string(rdpPort) + "\n");
  setEnv("VELORIFT_XRDP_INI", ini.string());
#endif
  setEnv("VELORIFT_ECHO_URLS", "http://127.0.0.1:1/");
}

}  // namespace velorift::testing
