#include "desktop/launcher.h"

#include <thread>

#include "desktop/tray.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace velorift {

std::shared_ptr<platform::ChildProcess> gEdgeCmd;
std::mutex gEdgeCmdMu;

std::vector<std::string> browserArguments(const std::string& appURL, const std::string& profileDir) {
  return {"--app=" + appURL, "--window-size=540,730", "--user-data-dir=" + profileDir, "--no-first-run",
          "--no-default-browser-check"};
}

std::string browserProfileFolder() {
  auto local = platform::getEnv("LOCALAPPDATA");
  std::string base = (local && !local->empty()) ? *local : platform::userDataFolder();
  return base + "/VeloriftServer/edge_profile";
}

std::string findEdgePath() { return platform::findAppModeBrowser().value_or(""); }

bool focusExistingWindow() {
  if (platform::focusWindowByTitle(kWindowTitle)) return true;
  // Where windows cannot be found by title, the browser this program started
  // and that still runs is the open control window.
  std::lock_guard<std::mutex> lock(gEdgeCmdMu);
  return gEdgeCmd && gEdgeCmd->running();
}

void OpenOrFocusUI(int port) {
  if (focusExistingWindow()) return;
  std::lock_guard<std::mutex> lock(gEdgeCmdMu);
  std::string browser = findEdgePath();
  std::string appURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (!browser.empty()) {
    std::string profile = browserProfileFolder();
    platform::createDirectories(profile);  // a failure is ignored; the browser copes
    if (auto child = platform::startProcess(browser, browserArguments(appURL, profile))) {
      gEdgeCmd = child;
      std::thread([child] { child->wait(); }).detach();
      return;
    }
  }
  platform::openWithDefaultBrowser(appURL);
}

}  // namespace velorift
