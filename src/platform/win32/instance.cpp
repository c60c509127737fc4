// One copy per user on Windows: a named mutex in the session's own namespace
// ("Local\"), named after the user as well, held until the process ends (the
// system releases it however the process ends). A later copy posts the open
// request to the first copy's hidden tray window.
#include "platform/instance.h"

#include <windows.h>

#include "platform/tray_window.h"
#include "platform/win32/error_text.h"
#include "platform/win32/tray_class.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

std::wstring mutexName() {
  wchar_t user[257] = {};
  DWORD n = 257;
  std::wstring name = L"Local\\VeloriftRDPServer.Instance";
  // A user name cannot hold a backslash, so it is a safe part of the name.
  if (GetUserNameW(user, &n) && n > 1) name += L"." + std::wstring(user, n - 1);
  return name;
}

}  // namespace

InstanceClaimResult claimSingleInstance() {
  HANDLE mu = CreateMutexW(nullptr, FALSE, mutexName().c_str());
  if (mu == nullptr) return {InstanceClaim::Unknown, "CreateMutexW: " + win32ErrorText(GetLastError())};
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mu);
    return {InstanceClaim::Running, ""};
  }
  // Kept open for the life of the process.
  return {InstanceClaim::First, ""};
}

void publishInstancePort(int) {}

HandOverResult askRunningInstanceToOpenUI(int limitMs) {
  HandOverResult out;
  DWORD end = GetTickCount() + static_cast<DWORD>(limitMs);
  for (;;) {
    HWND hwnd = FindWindowW(kTrayClassName, kTrayWindowName);
    if (hwnd != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(hwnd, &pid);
      out.pid = static_cast<long>(pid);
      // This copy was started by the user and may bring windows forward; it
      // hands that right to the first copy, which opens the window.
      AllowSetForegroundWindow(pid);
      if (PostMessageW(hwnd, kMsgOpenRequest, 0, 0)) {
        out.asked = true;
        return out;
      }
      out.detail = "PostMessageW: " + win32ErrorText(GetLastError());
    }
    if (static_cast<LONG>(GetTickCount() - end) >= 0) break;
    Sleep(100);
  }
  if (out.detail.empty()) out.detail = "its tray window was not found";
  return out;
}

}  // namespace velorift::platform
