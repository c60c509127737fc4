#pragma once
// The control window: the control page in a browser window of its own, in
// application mode with a profile that belongs to this program.
#include <functional>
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

// When no control window can be shown (no display, no app-mode browser so
// that the default browser is asked, or the browser ends at once with a
// failure status), says so in one line on standard error with the page's
// address and the note below, and hands the address to the notice; the
// browser's sandbox is never relaxed.
void OpenOrFocusUI(int port);
// Where the operator learns that no control window could be shown beyond
// standard error (the activity log; on Windows a tray balloon). Called on
// the thread that found out, which may be a background thread.
void SetNoWindowNotice(std::function<void(const std::string& appURL, const std::string& why)> notice);
// What that line adds for the operator: where the tunnel listens and where
// its settings and key live (never the key). Called by OpenOrFocusUI before
// it takes gEdgeCmdMu.
void SetNoWindowNote(std::function<std::string()> note);
// The browser executable's path, or empty when none is found.
std::string findEdgePath();
// True when an open control window was found (and brought forward).
bool focusExistingWindow();

// The five browser arguments for the control address and profile folder.
std::vector<std::string> browserArguments(const std::string& appURL, const std::string& profileDir);
// <LOCALAPPDATA or the user's data folder>/VeloriftServer/edge_profile.
std::string browserProfileFolder();

}  // namespace velorift
