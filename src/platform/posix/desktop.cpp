#include "platform/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace velorift::platform {

namespace {
// Linux has no tray window; a non-null token stands in for its handle.
int trayToken = 0;
}  // namespace

WindowHandle createTrayWindow() { return &trayToken; }

void trayIconAdd(WindowHandle, const std::string&) {}

void trayIconRemove(WindowHandle) {}

void trayBalloon(WindowHandle, const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void runMessageLoop(const std::function<void()>& onTerminate) {
  waitForTerminationSignal();
  if (onTerminate) onTerminate();
}

bool focusWindowByTitle(const std::string&) { return false; }

std::optional<std::string> noWindowReason() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto v = getEnv(name);
    if (v && !v->empty()) return std::nullopt;
  }
  return std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

std::optional<std::string> findAppModeBrowser() {
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium"}) {
    if (auto p = findOnPath(name)) return p;
  }
  return std::nullopt;
}

std::string userDataFolder() {
  auto xdg = getEnv("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = getEnv("HOME");
  return (home && !home->empty() ? *home : std::string("/tmp")) + "/.local/share";
}

void openWithDefaultBrowser(const std::string& url) {
  if (auto opener = findOnPath("xdg-open")) {
    auto child = startProcess(*opener, {url});
    // Reap it in the background; its outcome is not observed.
    if (child) std::thread([child] { child->wait(); }).detach();
  }
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velorift::platform
