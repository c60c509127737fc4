#include "desktop/launcher.h"

#include <cstdio>
#include <thread>

#include "desktop/tray.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace velorift {

std::shared_ptr<platform::ChildProcess> gEdgeCmd;
std::mutex gEdgeCmdMu;

namespace {

std::mutex noteMu;
std::function<std::string()> noWindowNote;
std::function<void(const std::string&, const std::string&)> noWindowNotice;

std::string currentNote() {
  std::function<std::string()> note;
  {
    std::lock_guard<std::mutex> lock(noteMu);
    note = noWindowNote;
  }
  return note ? note() : std::string();
}

// A server without a desktop has only its console: one line that says where
// the page is, instead of silence or the browser's own complaint. A program
// without a console (Windows) says it through the notice (a balloon).
void tellNoWindow(const std::string& why, const std::string& appURL, const std::string& note) {
  std::string line = "velorift-server: no control window can be shown (" + why + "); the control page is at " + appURL;
  if (!note.empty()) line += "; " + note;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&, const std::string&)> notice;
  {
    std::lock_guard<std::mutex> lock(noteMu);
    notice = noWindowNotice;
  }
  if (notice) notice(appURL, why);
}

}  // namespace

void SetNoWindowNote(std::function<std::string()> note) {
  std::lock_guard<std::mutex> lock(noteMu);
  noWindowNote = std::move(note);
}

void SetNoWindowNotice(std::function<void(const std::string& appURL, const std::string& why)> notice) {
  std::lock_guard<std::mutex> lock(noteMu);
  noWindowNotice = std::move(notice);
}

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
  const std::string appURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string note = currentNote();  // may read the tunnel's state: not under gEdgeCmdMu
  if (auto why = platform::noWindowReason()) {
    tellNoWindow(*why, appURL, note);
    return;
  }
  std::lock_guard<std::mutex> lock(gEdgeCmdMu);
  std::string browser = findEdgePath();
  if (!browser.empty()) {
    std::string profile = browserProfileFolder();
    platform::createDirectories(profile);  // a failure is ignored; the browser copes
    if (auto child = platform::startProcess(browser, browserArguments(appURL, profile))) {
      gEdgeCmd = child;
      // A browser that cannot show a window (chromium as root, a display it
      // cannot open) ends with a failure status; a closed window ends with 0
      // and exit's terminate() with no status at all.
      std::thread([child, browser, appURL, note] {
        int status = child->wait();
        if (status > 0) {
          tellNoWindow("the browser " + browser + " ended with exit status " + std::to_string(status), appURL, note);
        }
      }).detach();
      return;
    }
  }
  // Whether the default browser shows the page cannot be observed (and
  // Windows' hand-over fails without a word when no browser is registered):
  // the operator is told the address all the same.
  bool started = platform::openWithDefaultBrowser(appURL);
  std::string why = browser.empty() ? "no app-mode browser (Edge, Chrome) was found"
                                    : "the browser " + browser + " could not be started";
  why += started ? "; the page was handed to the default browser" : "; no default browser could be started";
  tellNoWindow(why, appURL, note);
}

}  // namespace velorift
