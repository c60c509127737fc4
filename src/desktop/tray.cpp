#include "desktop/tray.h"

#include <mutex>

namespace velorift {

namespace {
// Set once by CreateTrayWindow, before any message can arrive; read on the
// main thread only (window procedure, menu).
TrayCommands gTrayCommands;

void runCommand(platform::WindowHandle hwnd, int id) {
  switch (id) {
    case kCmdOpenUI:
      if (gTrayCommands.openUI) gTrayCommands.openUI();
      break;
    case kCmdToggle:
      if (gTrayCommands.toggle) gTrayCommands.toggle();
      break;
    case kCmdExit:
      if (gTrayCommands.exit) gTrayCommands.exit(hwnd);
      break;
    default:
      break;  // 0 (nothing chosen) or an id of no item
  }
}
}  // namespace

platform::WindowHandle CreateTrayWindow(TrayCommands commands) {
  gTrayCommands = std::move(commands);
  platform::setTrayMessageHandler(trayWndProc);
  return platform::createTrayWindow();
}

void AddTrayIcon(platform::WindowHandle hwnd, const std::string& tip) { platform::trayIconAdd(hwnd, tip); }

void ShowTrayBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text) {
  platform::trayBalloon(hwnd, title, text);
}

void RemoveTrayIcon(platform::WindowHandle hwnd) { platform::trayIconRemove(hwnd); }

void ShowConsoleLessBalloon(platform::WindowHandle hwnd, const std::string& title, const std::string& text) {
  platform::consoleLessNotice(hwnd, title, text);
}

void RunMessageLoop(const std::function<void()>& onExit) { platform::runMessageLoop(onExit); }

std::vector<platform::PopupMenuItem> trayMenuItems(bool tunnelRunning) {
  return {{kCmdOpenUI, kMenuOpenText},
          {kCmdToggle, tunnelRunning ? kMenuStopText : kMenuStartText},
          {0, ""},
          {kCmdExit, kMenuExitText}};
}

void showTrayMenu(platform::WindowHandle hwnd) {
  bool running = gTrayCommands.tunnelRunning && gTrayCommands.tunnelRunning();
  int chosen = platform::trackPopupMenu(hwnd, trayMenuItems(running));
  runCommand(hwnd, chosen);
}

std::optional<intptr_t> trayWndProc(platform::WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case platform::kMsgDestroy:
      RemoveTrayIcon(hwnd);
      platform::quitMessageLoop();
      return 0;
    case platform::kMsgCommand:
      runCommand(hwnd, static_cast<int>(wParam & 0xFFFF));
      return 0;
    case platform::kMsgOpenRequest:
      // A later copy of the program handed over to this one.
      runCommand(hwnd, kCmdOpenUI);
      return 0;
    case platform::kMsgTrayIcon:
      // lParam as a whole: no icon version is set, so it is the mouse message.
      if (lParam == platform::kMouseLeftUp || lParam == platform::kMouseLeftDouble) {
        runCommand(hwnd, kCmdOpenUI);
      } else if (lParam == platform::kMouseRightUp) {
        showTrayMenu(hwnd);
      }
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace velorift
