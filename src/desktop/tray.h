#pragma once
// The tray icon, its balloons and the message loop of the main thread.
#include <functional>
#include <string>

#include "platform/desktop.h"

namespace velorift {

// The shared window title: the control page's title, the tray tooltip and the
// title an open control window is found by.
inline constexpr const char* kWindowTitle = "Velorift RDP - 加速服务端";

platform::WindowHandle CreateTrayWindow();
void AddTrayIcon(platform::WindowHandle hwnd, const std::string& tip);
void ShowTrayBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text);
void RemoveTrayIcon(platform::WindowHandle hwnd);
// Runs until the tray window is gone; `onExit` runs when the program is asked
// to end from outside (on Linux SIGINT/SIGTERM) and normally never returns.
void RunMessageLoop(const std::function<void()>& onExit);

}  // namespace velorift
