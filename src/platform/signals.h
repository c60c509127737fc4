#pragma once
// Termination requests from outside (Ctrl+C, service managers).

namespace velorift::platform {

// Call on the main thread before any other thread starts: later threads
// inherit the mask, so SIGINT/SIGTERM reach only waitForTerminationSignal().
void blockTerminationSignals();

// Blocks until SIGINT or SIGTERM arrives; returns the signal number.
int waitForTerminationSignal();

}  // namespace velorift::platform
