#pragma once
// Child processes started from a program path and an argument list (never
// through a shell), and the PATH search that finds such programs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velorift::platform {

// A started child. The handle stays valid after the child has ended: then
// terminate() does nothing, so a recycled process id is never hit.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // True until the child has ended (as observed by wait()).
  virtual bool running() = 0;
  // Ends the child forcibly; no effect once it has ended. Failures are ignored.
  virtual void terminate() = 0;
  // Blocks until the child ends and returns its exit status (or -1).
  virtual int wait() = 0;
};

// Starts `program` (a path) with `args` (not including argv[0]). The child
// gets no signal mask and no descriptors beyond standard input/output/error.
std::shared_ptr<ChildProcess> startProcess(const std::string& program,
                                           const std::vector<std::string>& args,
                                           Error* error = nullptr);

// Searches only the folders PATH lists (never the current folder) for an
// executable regular file named `name`.
std::optional<std::string> findOnPath(const std::string& name);

// The program name of the platform's Remote Desktop client, to look up with
// findOnPath: mstsc.exe (Windows), xfreerdp (Linux, FreeRDP). Both take
// /v:HOST:PORT.
std::string remoteDesktopClientName();

// Ends this process at once with `status`: no exit handlers and no library
// clean-up (on Windows not even the DLLs' detach routines, which std::_Exit
// still runs there), so nothing another thread holds can keep it alive.
[[noreturn]] void exitNow(int status);

}  // namespace velorift::platform
