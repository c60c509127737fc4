/*
 * Lists the files of a folder and compares or reports folder paths, converting between the
 * callers' UTF-8 and the wide strings of Windows.
 */
#include "platform/folder.h"

#include <windows.h>

#include "platform/system.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

std::optional<std::vector<std::string>> listFiles(const std::string& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileW(widen(joinPath(folder, "*")).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // No match at all is an empty list; other failures, such as a missing folder, give nullopt.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(narrow(data.cFileName));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return names;
}

std::optional<std::string> currentFolder() {
  // Called with no buffer, this returns the size including the final NUL; the second call returns
  // the length without it.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  DWORD got = GetCurrentDirectoryW(n, buf.data());
  // A result of n or more means the current folder changed to a longer one between the calls.
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return narrow(buf);
}

bool sameFolder(const std::string& a, const std::string& b) {
  // The full paths, compared as the file system does (without case).
  auto full = [](const std::string& p) {
    std::wstring w = widen(p);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::wstring out(n, L'\0');
    DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    out.resize(got < n ? got : 0);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
  };
  std::wstring fa = full(a), fb = full(b);
  // A path that could not be expanded is empty and matches nothing.
  return !fa.empty() && CompareStringOrdinal(fa.c_str(), -1, fb.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace velorift::platform
