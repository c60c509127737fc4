#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace velorift::platform {

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  // Blocked in every thread, so a report request never takes SIGUSR1's
  // default action (ending the process) when nobody waits for it.
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() { return waitForTerminationSignal(nullptr); }

int waitForTerminationSignal(const std::function<void()>& onReport) {
  sigset_t set = terminationSet();
  if (onReport) sigaddset(&set, SIGUSR1);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1) return sig;
    onReport();
  }
}

// Blocked in every thread, the signal waits for sigwait().
void requestTermination() { ::kill(::getpid(), SIGTERM); }

}  // namespace velorift::platform
