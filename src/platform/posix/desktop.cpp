/*
 * Stands in for a desktop shell without a real tray: callers get a dummy token as window handle,
 * balloons become lines on standard error, and the message loop is a wait for signals. A later
 * copy's request is delivered with that same token, so it takes the tray message path. The
 * remaining functions probe the environment, the PATH and the file system.
 */
#include "platform/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/posix/tray_internal.h"
#include "platform/process.h"
#include "platform/tray_window.h"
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
  // SIGUSR1 is a later copy's request to open the control window.
  waitForTerminationSignal([] { deliverTrayMessage(&trayToken, kMsgOpenRequest, 0, 0); });
  // Reached only once the wait has returned; the callback runs on the thread that called the loop.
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
  // A relative XDG_DATA_HOME is ignored, so the result never depends on the current folder through
  // it.
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = getEnv("HOME");
  return (home && !home->empty() ? *home : std::string("/tmp")) + "/.local/share";
}

bool openWithDefaultBrowser(const std::string& url) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return false;
  auto child = startProcess(*opener, {url});
  if (!child) return false;
  // Reap it in the background; its outcome is not observed.
  std::thread([child] { child->wait(); }).detach();
  return true;
}

void consoleLessNotice(WindowHandle, const std::string&, const std::string&) {}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then, with no slash left,
    // the whole "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes back for a plain file of that name, so only this check proves that the path
  // is a folder.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velorift::platform
