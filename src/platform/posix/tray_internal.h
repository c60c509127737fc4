#pragma once
// Hands a message to the tray handler the desktop layer installed (Linux has
// no window to post it to).
#include <cstdint>

#include "platform/desktop.h"

namespace velorift::platform {

void deliverTrayMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

}  // namespace velorift::platform
