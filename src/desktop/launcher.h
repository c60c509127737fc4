#pragma once
// The control window: the control page in a browser window of its own, in
// application mode with a profile that belongs to this program.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velorift {

// The browser process started last (nullptr before the first start); it keeps
// naming that process after it has ended. Guarded by gEdgeCmdMu, which is
// never held together with gAppMu.
extern std::shared_ptr<platform::ChildProcess> gEdgeCmd;
extern std::mutex gEdgeCmdMu;

void OpenOrFocusUI(int port);
// The browser executable's path, or empty when none is found.
std::string findEdgePath();
// True when an open control window was found (and brought forward).
bool focusExistingWindow();

// The five browser arguments for the control address and profile folder.
std::vector<std::string> browserArguments(const std::string& appURL, const std::string& profileDir);
// <LOCALAPPDATA or the user's data folder>/VeloriftServer/edge_profile.
std::string browserProfileFolder();

}  // namespace velorift
