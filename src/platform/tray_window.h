#pragma once
// The tray window's messages and popup menu, for the desktop layer that
// decides what each message does. Windows only in effect: on Linux there is
// no tray window, no message reaches the handler and no menu is shown.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace velorift::platform {

// Window message numbers the desktop layer tells apart (Windows' values).
inline constexpr uint32_t kMsgDestroy = 0x0002;        // WM_DESTROY
inline constexpr uint32_t kMsgCommand = 0x0111;        // WM_COMMAND
inline constexpr uint32_t kMsgUser = 0x0400;           // WM_USER
inline constexpr int64_t kMouseLeftUp = 0x0202;        // WM_LBUTTONUP
inline constexpr int64_t kMouseLeftDouble = 0x0203;    // WM_LBUTTONDBLCLK
inline constexpr int64_t kMouseRightUp = 0x0205;       // WM_RBUTTONUP
// The tray icon's callback message: the icon's mouse events arrive as this
// message, the event in lParam.
inline constexpr uint32_t kMsgTrayIcon = kMsgUser + 100;
// Another copy of the program asks this one to open its control window
// (instance.h): posted to the tray window on Windows, SIGUSR1 on Linux.
inline constexpr uint32_t kMsgOpenRequest = kMsgUser + 101;

// One message of the tray window: the result, or nullopt for the system's
// default handling (DefWindowProcW).
using TrayMessageHandler =
    std::function<std::optional<intptr_t>(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam)>;
// Installed before createTrayWindow(); the window procedure hands it every
// message of the tray window.
void setTrayMessageHandler(TrayMessageHandler handler);

struct PopupMenuItem {
  int id = 0;         // 0: a separator
  std::string text;   // UTF-8
};
// Shows the menu at the cursor, owned by `hwnd` (brought to the foreground
// first), and returns the chosen id, or 0 when nothing was chosen or the
// cursor position could not be had (then no menu is shown). The menu is
// destroyed before it returns.
int trackPopupMenu(WindowHandle hwnd, const std::vector<PopupMenuItem>& items);

// Makes the message loop of this thread end after the current message.
void quitMessageLoop();

}  // namespace velorift::platform
