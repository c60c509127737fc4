#pragma once
// Termination requests from outside (Ctrl+C, service managers), and requests
// for a report of the program's state while it runs.
#include <functional>

namespace velorift::platform {

// Call on the main thread before any other thread starts: later threads
// inherit the mask, so SIGINT/SIGTERM (and SIGUSR1, the state-report
// request) reach only waitForTerminationSignal().
void blockTerminationSignals();

// Blocks until SIGINT or SIGTERM arrives; returns the signal number.
int waitForTerminationSignal();

// The same; every state-report request that arrives meanwhile (SIGUSR1 on
// Linux; Windows has none, so it never runs there) calls `onReport` on this
// thread.
int waitForTerminationSignal(const std::function<void()>& onReport);

// Ends a wait in waitForTerminationSignal() from another thread (or before it
// starts) as SIGTERM would: the program's own way to end that wait.
void requestTermination();

}  // namespace velorift::platform
