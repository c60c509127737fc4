#pragma once
#include "settings/config.h"

namespace velorift {

// The start-up order on the main thread, then the message loop. Returns when
// the loop has ended or when the control API cannot be started.
void RunGUI(const Config& cfg, bool startSilent);

}  // namespace velorift
