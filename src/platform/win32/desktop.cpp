// The control window's side of the desktop: an open window found by its
// title, the browser candidates, the default-browser hand-over and folders.
#include "platform/desktop.h"

#include <windows.h>

#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool isDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool focusWindowByTitle(const std::string& title) {
  HWND hwnd = FindWindowW(nullptr, widen(title).c_str());
  if (hwnd == nullptr) return false;
  ShowWindow(hwnd, SW_RESTORE);  // back to normal size when minimised
  SetForegroundWindow(hwnd);
  return true;
}

// An interactive Windows session always has a desktop to show the window on.
std::optional<std::string> noWindowReason() { return std::nullopt; }

std::optional<std::string> findAppModeBrowser() {
  const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
  std::vector<std::string> candidates{
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
  };
  // A candidate built from an unset or empty variable is skipped.
  for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    auto base = getEnv(var);
    if (!base || base->empty()) continue;
    candidates.push_back(*base + (base->back() == '\\' ? "" : "\\") + edge);
  }
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  for (const char* name : {"msedge.exe", "chrome.exe"}) {
    if (auto p = findOnPath(name)) return p;
  }
  return std::nullopt;
}

std::string userDataFolder() {
  if (auto app = getEnv("APPDATA"); app && !app->empty()) return *app;
  // Beside the executable as a last resort, where the settings live too.
  auto exe = executablePath();
  if (!exe) return ".";
  auto slash = exe->find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : exe->substr(0, slash);
}

bool openWithDefaultBrowser(const std::string& url) {
  // rundll32 from the folders of PATH only, never the current folder.
  auto rundll = findOnPath("rundll32");
  if (!rundll) return false;
  auto child = startProcess(*rundll, {"url.dll,FileProtocolHandler", url});
  return child != nullptr;  // neither stored nor waited for; the handle closes here
}

void consoleLessNotice(WindowHandle hwnd, const std::string& title, const std::string& text) {
  trayBalloon(hwnd, title, text);
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::wstring w = widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Each prefix ending before a separator, skipping a drive ("C:") or the
  // server and share of a UNC path.
  std::size_t pos = 0;
  if (w.rfind(L"\\\\", 0) == 0) {
    pos = w.find(L'\\', 2);
    if (pos != std::wstring::npos) pos = w.find(L'\\', pos + 1);
  } else if (w.size() >= 2 && w[1] == L':') {
    pos = 2;
  }
  while (pos != std::wstring::npos) {
    pos = w.find(L'\\', pos + 1);
    std::wstring partial = w.substr(0, pos);
    if (partial.empty() || partial.back() == L':' || isDirectory(partial)) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return isDirectory(w);
}

}  // namespace velorift::platform
