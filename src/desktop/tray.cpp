#include "desktop/tray.h"

namespace velorift {

platform::WindowHandle CreateTrayWindow() { return platform::createTrayWindow(); }

void AddTrayIcon(platform::WindowHandle hwnd, const std::string& tip) { platform::trayIconAdd(hwnd, tip); }

void ShowTrayBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text) {
  platform::trayBalloon(hwnd, title, text);
}

void RemoveTrayIcon(platform::WindowHandle hwnd) { platform::trayIconRemove(hwnd); }

void RunMessageLoop(const std::function<void()>& onExit) { platform::runMessageLoop(onExit); }

}  // namespace velorift
