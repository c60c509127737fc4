#pragma once
// The tray icon, its balloons, its menu and window procedure, and the message
// loop of the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/tray_window.h"

namespace velorift {

// The shared window title: the control page's title, the tray tooltip and the
// title an open control window is found by.
inline constexpr const char* kWindowTitle = "Velorift RDP - 加速服务端";

// The menu's command ids (the icon's own message is platform::kMsgTrayIcon).
inline constexpr int kCmdOpenUI = 2001;
inline constexpr int kCmdToggle = 2002;
inline constexpr int kCmdExit = 2003;

inline constexpr const char* kMenuOpenText = "打开主界面 (Open UI)";
inline constexpr const char* kMenuStopText = "\u23F9 停止加速服务 (Stop)";
inline constexpr const char* kMenuStartText = "\u25B6 启动加速服务 (Start)";
inline constexpr const char* kMenuExitText = "\u274C 彻底退出程序 (Exit)";

// What the tray's clicks and commands lead to; RunGUI fills it in, since the
// operations live in the layers above this one.
struct TrayCommands {
  std::function<void()> openUI;                      // OpenOrFocusUI(gHttpPort)
  std::function<void()> toggle;                      // toggleServiceBackend()
  std::function<void(platform::WindowHandle)> exit;  // exitApp(hwnd), does not return
  std::function<bool()> tunnelRunning;               // globalTunnel.IsRunning()
};

// Installs the commands and creates the hidden tray window (registering its
// class); the handle, or null when that fails.
platform::WindowHandle CreateTrayWindow(TrayCommands commands);
void AddTrayIcon(platform::WindowHandle hwnd, const std::string& tip);
void ShowTrayBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text);
void RemoveTrayIcon(platform::WindowHandle hwnd);
// A balloon where the program has no console to say it on (Windows); nothing
// on Linux, whose standard error carries such lines.
void ShowConsoleLessBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text);
// Runs until the tray window is gone; `onExit` runs when the program is asked
// to end from outside (on Linux SIGINT/SIGTERM) and normally never returns.
void RunMessageLoop(const std::function<void()>& onExit);

// The menu as shown now: open, start or stop (as the tunnel runs at this
// moment), a separator, exit.
std::vector<platform::PopupMenuItem> trayMenuItems(bool tunnelRunning);
// Builds, shows and carries out the popup menu.
void showTrayMenu(platform::WindowHandle hwnd);
// The tray window's procedure: the result, or nullopt for DefWindowProcW.
std::optional<intptr_t> trayWndProc(platform::WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

}  // namespace velorift
