#pragma once
// One running copy of the program per user. The first copy holds a claim for
// its whole life; a later copy finds it, asks it to open (or bring forward)
// its control window, and ends.
//   Windows: a named mutex in the user's session ("Local\" namespace), and
//   the first copy's hidden tray window, found by its class, to which the
//   request is posted as kMsgOpenRequest.
//   Linux: an flock()ed file in the user's state folder holding the first
//   copy's process id and control port; the request is SIGUSR1, which its
//   message loop turns into the same kMsgOpenRequest for the tray handler.
#include <string>

namespace velorift::platform {

enum class InstanceClaim {
  First,    // this process is the one copy; the claim lasts until it ends
  Running,  // another copy of this user runs
  Unknown,  // no claim could be made (detail says why); the program runs anyway
};

struct InstanceClaimResult {
  InstanceClaim claim = InstanceClaim::Unknown;
  std::string detail;
};

// Call once, early (before the settings are read or the log written).
InstanceClaimResult claimSingleInstance();

// The first copy's control API port, for a later copy's message (Linux: the
// file beside the lock; Windows keeps nothing).
void publishInstancePort(int port);

struct HandOverResult {
  bool asked = false;  // the request reached the first copy
  long pid = 0;        // the first copy's process id, 0 when unknown
  int port = 0;        // its control API port, 0 when unknown
  std::string detail;  // why it could not be asked
};

// Asks the running copy to open or bring forward its control window. A copy
// still starting (reading its settings) may not be reachable yet: it is
// looked for during `limitMs`.
HandOverResult askRunningInstanceToOpenUI(int limitMs);

}  // namespace velorift::platform
