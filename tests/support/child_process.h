#pragma once
// Programs the tests and benches start: a path or a name on PATH and its
// arguments (never through a shell), the environment it gets, the folder it
// runs in and where its output goes (its input is /dev/null). One variant per OS beside this header
// (POSIX only so far: the Windows build's tests start no programs).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velorift::test {

struct Command {
  std::string program;            // a path; a bare name is looked up on PATH
  std::vector<std::string> args;  // after argv[0]
  // NAME=value entries; nullopt: this process's environment. `moreEnv` is
  // added to either.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> moreEnv;
  std::string workDir;     // empty: this process's
  std::string stdoutFile;  // created or truncated; empty: /dev/null
  std::string stderrFile;  // the same; "&1": where standard output goes
};

class ChildProcess {
 public:
  // The started child, or null (`error` says why).
  static std::unique_ptr<ChildProcess> start(const Command& cmd, std::string* error = nullptr);
  // A child still running at the end is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The exit status once it has ended within `limit` (128 + the signal for a
  // child a signal ended); nullopt while it runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }
  // No effect once it has ended (its id may be another process's by then).
  void signal(int sig);

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_;
  std::optional<int> status_;
};

struct Finished {
  int status = -1;  // exit status; -1 when it could not start or was killed at `limit`
  std::string out;  // standard output, when `captureOut`
};
// Runs `cmd` to its end, killed after `limit`; with `captureOut` its
// standard output is read back (cmd.stdoutFile is then ignored).
Finished runCommand(Command cmd, std::chrono::milliseconds limit, bool captureOut = false);

}  // namespace velorift::test
