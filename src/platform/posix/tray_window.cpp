// Linux has no tray window: no menu is shown, and the message loop ends on
// SIGINT/SIGTERM (desktop.cpp). The handler is kept for the one message that
// arrives another way: the open request of a later copy (SIGUSR1).
#include "platform/tray_window.h"

#include <mutex>

#include "platform/posix/tray_internal.h"

namespace velorift::platform {

namespace {
std::mutex handlerMu;
TrayMessageHandler handler;
}  // namespace

void setTrayMessageHandler(TrayMessageHandler h) {
  std::lock_guard<std::mutex> lock(handlerMu);
  handler = std::move(h);
}

void deliverTrayMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  TrayMessageHandler h;
  {
    std::lock_guard<std::mutex> lock(handlerMu);
    h = handler;
  }
  if (h) (void)h(hwnd, msg, wParam, lParam);
}

int trackPopupMenu(WindowHandle, const std::vector<PopupMenuItem>&) { return 0; }

void quitMessageLoop() {}

}  // namespace velorift::platform
