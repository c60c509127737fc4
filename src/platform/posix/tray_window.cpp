// Linux has no tray window: nothing reaches the handler, no menu is shown,
// and the message loop ends on SIGINT/SIGTERM (desktop.cpp).
#include "platform/tray_window.h"

namespace velorift::platform {

void setTrayMessageHandler(TrayMessageHandler) {}

int trackPopupMenu(WindowHandle, const std::vector<PopupMenuItem>&) { return 0; }

void quitMessageLoop() {}

}  // namespace velorift::platform
