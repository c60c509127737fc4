// Console control events as termination requests: Ctrl+C and Ctrl+Break read
// as SIGINT, closing the console window, logging off and shutting down as
// SIGTERM, so callers see the same numbers as on Linux.
#include "platform/signals.h"

#include <windows.h>

#include <csignal>
#include <condition_variable>
#include <mutex>

namespace velorift::platform {

namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool interrupt = false;  // SIGINT pending
  bool terminate = false;  // SIGTERM pending
};

Pending& pending() {
  static Pending p;
  return p;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  bool closing = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      closing = true;
      break;
    default:
      return FALSE;
  }
  Pending& p = pending();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    (closing ? p.terminate : p.interrupt) = true;
  }
  p.cv.notify_all();
  if (closing) {
    // Windows ends the process as soon as this handler returns from a close,
    // logoff or shutdown event: hold it so the program can save and stop in
    // the grace period the system allows. Returning from main ends it sooner.
    Sleep(10000);
  }
  return TRUE;
}

}  // namespace

void blockTerminationSignals() {
  // Like a blocked signal: from now on the events are held for
  // waitForTerminationSignal() instead of ending the process.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // The console programs print UTF-8 (Chinese log lines), as on Linux; a
  // console shows them as such only in the UTF-8 code page. No effect
  // without a console.
  SetConsoleOutputCP(CP_UTF8);
}

// No console event asks for a report, so `onReport` never runs here.
int waitForTerminationSignal(const std::function<void()>&) { return waitForTerminationSignal(); }

int waitForTerminationSignal() {
  Pending& p = pending();
  std::unique_lock<std::mutex> lock(p.mu);
  p.cv.wait(lock, [&] { return p.interrupt || p.terminate; });
  if (p.terminate) {
    p.terminate = false;
    return SIGTERM;
  }
  p.interrupt = false;
  return SIGINT;
}

void requestTermination() {
  Pending& p = pending();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.terminate = true;
  }
  p.cv.notify_all();
}

}  // namespace velorift::platform
