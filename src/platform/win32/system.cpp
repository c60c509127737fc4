/*
 * Wraps Win32 calls for files, environment, time, randomness, console and folder lookup behind
 * UTF-8 strings and standard types. Paths and names are widened on the way in, and system text is
 * narrowed on the way out. The file functions open, use and close their handle within one call, so
 * no file state is shared between calls. Both file writers go through one loop that finishes
 * partial writes, and the folder functions build on the executable path or the local application
 * data folder. Failure comes back as an empty optional, false or an error text, depending on the
 * function.
 */
#include "platform/system.h"

#include <windows.h>
// RtlGenRandom (SystemFunction036 in advapi32): the OS's secure source,
// without pulling in bcrypt.
#include <ntsecapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/win32/error_text.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

std::string osError(const std::string& op, const std::string& path, DWORD err) {
  return op + " " + path + ": " + win32ErrorText(err);
}

// WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes at
// least three calls. Empty data succeeds without a write. On false, part of the data may already
// be in the file, and the last error is still WriteFile's for the caller to read.
bool writeAll(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

}  // namespace

// A result equal to the buffer size means the path was cut off, so the buffer doubles from 260 to
// 520, 1040 and so on until the result is smaller.
std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 32768) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
  return std::nullopt;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  // A zero result is ambiguous, so the last error is cleared first; otherwise a stale
  // ERROR_ENVVAR_NOT_FOUND could make a set variable look missing.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminating null and the second does not: for "abc", n is 4 and got
  // is 3.
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (got >= n) return std::nullopt;  // changed between the calls
  value.resize(got);
  return narrow(value);
}

LocalTime localTimeNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wHour, st.wMinute, st.wSecond};
}

// On false the buffer may be partly filled, so its contents must not be used.
bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
    if (!RtlGenRandom(p, chunk)) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

std::optional<std::string> pathBesideExecutable(const std::string& name) {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  auto sep = exe->find_last_of("\\/");
  if (sep == std::string::npos) return name;
  return exe->substr(0, sep + 1) + name;
}

// An empty file gives an empty string, while a failed open or read gives nullopt; a read that
// fails midway discards what was already collected.
std::optional<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(chunk, got);
  }
  CloseHandle(h);
  return out;
}

// CREATE_ALWAYS empties an existing file before the first write, so a failure midway loses the old
// contents. An empty result means success.
Error writeFile(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  if (!writeAll(h, data)) {
    // Saved before CloseHandle, which may overwrite the last error.
    DWORD err = GetLastError();
    CloseHandle(h);
    return osError("write", path, err);
  }
  if (!CloseHandle(h)) return osError("close", path, GetLastError());
  return std::nullopt;
}

// The file takes the access rules of its folder, as every file written here.
Error writeOwnerOnlyFile(const std::string& path, const std::string& data) { return writeFile(path, data); }

bool appendFile(const std::string& path, const std::string& data) {
  // FILE_APPEND_DATA alone makes every write land at the current end.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(h, data);
  if (!CloseHandle(h)) ok = false;
  return ok;
}

bool removeFile(const std::string& path) { return DeleteFileW(widen(path).c_str()) != 0; }

void releaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

std::optional<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails, so both paths need to be on the
// same one.
bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void useParentConsole() {
  auto given = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  bool out = given(STD_OUTPUT_HANDLE), err = given(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // Only a stream that had no usable handle is reopened, so output redirected to a file or pipe
  // stays there.
  if (!out) std::freopen("CONOUT$", "w", stdout);
  if (!err) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace velorift::platform

namespace velorift::platform {

std::optional<std::string> executableFolder() {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  auto sep = exe->find_last_of("\\/");
  if (sep == std::string::npos) return std::string(".");
  return exe->substr(0, sep);
}

bool canCreateFileIn(const std::string& dir) {
  // The process id keeps probes of different processes apart. CREATE_NEW never touches an existing
  // file; a name already taken also yields false.
  std::string probe = joinPath(dir, ".velorift-write-probe-" + std::to_string(GetCurrentProcessId()));
  // Removed by the system when the handle closes.
  HANDLE h = CreateFileW(widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

namespace {

std::optional<std::string> localAppData() {
  if (auto env = getEnv("LOCALAPPDATA"); env && !env->empty()) return *env;
  PWSTR path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path != nullptr)
    out = narrow(path);
  // Freed on the failure path too, as SHGetKnownFolderPath requires; a null pointer is accepted.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

// Only builds the path; it does not create the folder.
std::optional<std::string> userSettingsFolder() {
  auto base = localAppData();
  if (!base) return std::nullopt;
  return joinPath(*base, "Velorift");
}

std::optional<std::string> userStateFolder() { return userSettingsFolder(); }

// Adds a backslash only when needed: "C:\a" and "b" give "C:\a\b", as do "C:\a\" and "b".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (dir.back() == '\\' || dir.back() == '/') ? dir + name : dir + "\\" + name;
}

}  // namespace velorift::platform
