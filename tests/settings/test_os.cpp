// The OS calls the settings tests make themselves.
#include "test_env.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace velorift::testing {

#ifdef _WIN32

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, given no buffer, returns the length needed,
// the second fills a string of that length.
std::wstring wide(const std::string& s) {
  // MultiByteToWideChar fails on a length of 0, so empty text never reaches it.
  if (s.empty()) return {};
  // With an explicit length instead of -1 no terminator is counted, so `n` is exactly the size of
  // the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Ordered from parent to child: the constructor takes the first missing entry as the top of what a
// later create will add.
const wchar_t* const kRdpKeyChain[] = {
    L"System\\CurrentControlSet\\Control\\Terminal Server",
    L"System\\CurrentControlSet\\Control\\Terminal Server\\WinStations",
    L"System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
};
const wchar_t* const kRdpKey = kRdpKeyChain[2];

bool keyExists(const wchar_t* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// RegCreateKeyExW opens the key or creates it with its missing parents. The caller closes the
// handle; null means failure, for instance without the rights to write here.
HKEY openRdpKey() {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRdpKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &k, nullptr);
  return rc == ERROR_SUCCESS ? k : nullptr;
}

}  // namespace

void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}
// A null value deletes the variable, where an empty string would be a value.
void unsetEnv(const std::string& name) { SetEnvironmentVariableW(wide(name).c_str(), nullptr); }
unsigned long processId() { return GetCurrentProcessId(); }

std::filesystem::path executableFile() {
  // Room for the longest extended path. `n` excludes the terminator, so the resize leaves just the
  // path, or an empty one when the call fails.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf);
}

// Records what was there before the test changes it; the destructor restores from these fields.
RdpPortValue::RdpPortValue() {
  for (const wchar_t* k : kRdpKeyChain) {
    if (!keyExists(k)) {
      createdRoot_ = k;
      break;
    }
  }
  // A missing key has no value to save, and openRdpKey() would create it here.
  if (!createdRoot_.empty()) return;
  HKEY k = openRdpKey();
  if (k == nullptr) return;
  BYTE buf[512];
  DWORD type = 0, size = sizeof buf;
  if (RegQueryValueExW(k, L"PortNumber", nullptr, &type, buf, &size) == ERROR_SUCCESS) {
    hadValue_ = true;
    oldType_ = type;
    oldData_.assign(reinterpret_cast<const char*>(buf), size);
  }
  RegCloseKey(k);
}

RdpPortValue::~RdpPortValue() {
  if (!createdRoot_.empty()) {
    // Deleting from the topmost missing key takes its children too: if WinStations was absent,
    // RDP-Tcp goes with it.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, createdRoot_.c_str());
  } else if (hadValue_) {
    set(oldType_, oldData_);
  } else {
    removeValue();
  }
}

void RdpPortValue::set(unsigned long type, const std::string& data) {
  HKEY k = openRdpKey();
  if (k == nullptr) return;
  RegSetValueExW(k, L"PortNumber", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size()));
  RegCloseKey(k);
}

// Stores the number's own four bytes, as REG_DWORD expects: 3390 (0x0D3E) becomes 3E 0D 00 00.
void RdpPortValue::setDword(uint32_t v) {
  set(REG_DWORD, std::string(reinterpret_cast<const char*>(&v), sizeof v));
}

void RdpPortValue::removeValue() {
  HKEY k = openRdpKey();
  if (k == nullptr) return;
  RegDeleteValueW(k, L"PortNumber");
  RegCloseKey(k);
}

// Deletes only what was absent at construction; a key the machine already had is refused with
// false.
bool RdpPortValue::removeKey() {
  if (createdRoot_.empty()) return false;
  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, createdRoot_.c_str()) == ERROR_SUCCESS;
}

#else

// The final 1 replaces a value that is already set.
void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
std::filesystem::path executableFile() { return std::filesystem::canonical("/proc/self/exe"); }

#endif

}  // namespace velorift::testing
