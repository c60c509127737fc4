#pragma once
// Process-wide objects and the service operations behind the tray menu and
// the control API: start, toggle, port change, start with Windows, exit.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "settings/config.h"
#include "tunnel/tunnel_manager.h"

namespace velorift {

extern TunnelManager globalTunnel;
// The settings record in use; its store lock keeps fields whole and
// serialises saves, so readers never wait for gAppMu.
extern SharedConfig gCfg;
// Serialises start, stop and port change of the tunnel and the settings
// changes and saves they make. Taken before the tunnel's and the log's locks;
// never together with gEdgeCmdMu.
extern std::mutex gAppMu;
extern std::atomic<int> gHttpPort;
// Null until the tray window exists (the control API starts before it).
extern std::atomic<platform::WindowHandle> gTrayHwnd;

// The tunnel's log hook: one line into the activity log.
void appendLog(const std::string& line);

// Caller holds gAppMu. Outcome only in the activity log and IsRunning().
void startServicesInternal();
// Takes gAppMu for its whole run.
void toggleServiceBackend();

// The port change: saved, and a running tunnel moved to the new port; when
// that fails the old port is put back and the tunnel restarted there.
struct PortChange {
  bool ok = false;
  std::string message;  // the answer's text
  bool restarted = false;
};
// Takes gAppMu.
PortChange changeTunnelPort(int64_t port);
// Writes or removes the startup entry, then records the choice.
Error setStartWithWindows(bool value);
// Removes the tray icon, stops the tunnel, ends the browser this program
// started, and ends the process with status 0.
[[noreturn]] void exitApp(platform::WindowHandle hwnd);

}  // namespace velorift
