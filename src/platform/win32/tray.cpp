// The hidden tray window, its notification-area icon, balloons, popup menu
// and the message loop. What each message does is decided by the handler the
// desktop layer installs; this file only speaks to user32 and shell32.
#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "common/utf16_field.h"
#include "platform/desktop.h"
#include "platform/tray_window.h"
#include "platform/win32/tray_class.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

// NOTIFYICONDATAW in its full, current size, field by field, so the record
// handed to Shell_NotifyIconW is exactly this one whatever the headers'
// version macros select.
struct NotifyIconData {
  uint32_t cbSize;
  HWND hWnd;
  uint32_t uID;
  uint32_t uFlags;
  uint32_t uCallbackMessage;
  HICON hIcon;
  char16_t szTip[128];
  uint32_t dwState;
  uint32_t dwStateMask;
  char16_t szInfo[256];
  uint32_t uTimeoutOrVersion;
  char16_t szInfoTitle[64];
  uint32_t dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
static_assert(sizeof(NotifyIconData) == 976, "64-bit NOTIFYICONDATAW is 976 bytes");
static_assert(sizeof(NotifyIconData) == sizeof(NOTIFYICONDATAW));
static_assert(offsetof(NotifyIconData, szTip) == offsetof(NOTIFYICONDATAW, szTip));
static_assert(offsetof(NotifyIconData, szInfo) == offsetof(NOTIFYICONDATAW, szInfo));
static_assert(offsetof(NotifyIconData, uTimeoutOrVersion) == offsetof(NOTIFYICONDATAW, uTimeout));
static_assert(offsetof(NotifyIconData, szInfoTitle) == offsetof(NOTIFYICONDATAW, szInfoTitle));
static_assert(offsetof(NotifyIconData, dwInfoFlags) == offsetof(NOTIFYICONDATAW, dwInfoFlags));
static_assert(offsetof(NotifyIconData, guidItem) == offsetof(NOTIFYICONDATAW, guidItem));
static_assert(offsetof(NotifyIconData, hBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));

constexpr uint32_t kIconId = 1;
constexpr const wchar_t* kClassName = kTrayClassName;
constexpr const wchar_t* kWindowName = kTrayWindowName;

std::mutex handlerMu;
TrayMessageHandler handler;

template <std::size_t N>
void copyField(char16_t (&dst)[N], const std::array<char16_t, N>& src) {
  std::memcpy(dst, src.data(), sizeof(dst));
}

// A fresh record for each call, starting from all zeros.
NotifyIconData baseRecord(WindowHandle hwnd) {
  NotifyIconData nid;
  std::memset(&nid, 0, sizeof(nid));
  nid.cbSize = sizeof(NotifyIconData);
  nid.hWnd = static_cast<HWND>(hwnd);
  nid.uID = kIconId;
  return nid;
}

BOOL notify(DWORD message, NotifyIconData& nid) {
  return Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(&nid));
}

LRESULT CALLBACK trayWindowProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TrayMessageHandler h;
  {
    std::lock_guard<std::mutex> lock(handlerMu);
    h = handler;
  }
  if (h) {
    if (auto result = h(hwnd, msg, wParam, lParam)) return static_cast<LRESULT>(*result);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

void setTrayMessageHandler(TrayMessageHandler h) {
  std::lock_guard<std::mutex> lock(handlerMu);
  handler = std::move(h);
}

WindowHandle createTrayWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  HCURSOR cursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = trayWindowProcedure;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hCursor = cursor;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // a failure shows as a failed CreateWindowExW

  // Never shown: no WS_VISIBLE and no ShowWindow, so no taskbar button.
  HWND hwnd = CreateWindowExW(0, kClassName, kWindowName, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                              CW_USEDEFAULT, CW_USEDEFAULT, 200, 200, nullptr, nullptr, instance, nullptr);
  return hwnd;
}

void trayIconAdd(WindowHandle hwnd, const std::string& tip) {
  NotifyIconData nid = baseRecord(hwnd);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kMsgTrayIcon;
  nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  copyField(nid.szTip, stringToUTF16Array128(tip));
  notify(NIM_ADD, nid);
}

void trayBalloon(WindowHandle hwnd, const std::string& title, const std::string& text) {
  NotifyIconData nid = baseRecord(hwnd);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO;
  nid.uCallbackMessage = kMsgTrayIcon;
  nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  copyField(nid.szInfoTitle, stringToUTF16Array64(title));
  copyField(nid.szInfo, stringToUTF16Array256(text));
  nid.dwInfoFlags = NIIF_INFO;
  notify(NIM_MODIFY, nid);
}

void trayIconRemove(WindowHandle hwnd) {
  NotifyIconData nid = baseRecord(hwnd);
  notify(NIM_DELETE, nid);
}

void runMessageLoop(const std::function<void()>&) {
  // A GUI program gets no console events; the loop ends when the window is
  // destroyed (PostQuitMessage) or GetMessageW fails.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void quitMessageLoop() { PostQuitMessage(0); }

int trackPopupMenu(WindowHandle hwnd, const std::vector<PopupMenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return 0;
  for (const auto& item : items) {
    if (item.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(item.id), widen(item.text).c_str());
    }
  }
  int chosen = 0;
  POINT pt;
  if (GetCursorPos(&pt)) {
    SetForegroundWindow(static_cast<HWND>(hwnd));
    chosen = static_cast<int>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0,
                                             static_cast<HWND>(hwnd), nullptr));
  }
  DestroyMenu(menu);
  return chosen;
}

}  // namespace velorift::platform
