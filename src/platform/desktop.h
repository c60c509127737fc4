#pragma once
// The desktop shell: hidden tray window and icon, balloons, the message loop,
// an open control window, the browser and the user's data folder. On Linux
// the tray is headless (balloons go to standard error) and the loop waits for
// SIGINT/SIGTERM.
#include <functional>
#include <optional>
#include <string>

namespace velorift::platform {

using WindowHandle = void*;

// Registers the tray window class and creates the hidden window; nullptr when
// that fails.
WindowHandle createTrayWindow();
void trayIconAdd(WindowHandle hwnd, const std::string& tip);
void trayIconRemove(WindowHandle hwnd);
void trayBalloon(WindowHandle hwnd, const std::string& title, const std::string& text);

// Runs the message loop on the calling thread until the window is gone.
// `onTerminate` runs when the user or the system asks the program to end
// (Linux: SIGINT/SIGTERM); the loop returns when it returns.
void runMessageLoop(const std::function<void()>& onTerminate);

// Restores and brings forward a top-level window with this title; false when
// none is found or the desktop has no such notion (Linux).
bool focusWindowByTitle(const std::string& title);

// Why no window can be shown here, or nullopt when one can (Linux: neither
// DISPLAY nor WAYLAND_DISPLAY is set).
std::optional<std::string> noWindowReason();

// Browser executables that accept --app and friends, in the order to try.
std::optional<std::string> findAppModeBrowser();
// Folder for per-user application data when LOCALAPPDATA is not set.
std::string userDataFolder();
// Hands a URL to the user's default browser; false when the hand-over
// program (rundll32, xdg-open) could not be started. Whether a browser then
// shows the page is not observed.
bool openWithDefaultBrowser(const std::string& url);
// A notice for the operator where the program has no console: a balloon on
// the tray icon (Windows). Linux does nothing here: its standard error is
// where such lines go.
void consoleLessNotice(WindowHandle hwnd, const std::string& title, const std::string& text);
// Creates a folder and any missing parents; false on failure.
bool createDirectories(const std::string& path);

}  // namespace velorift::platform
