/*
 * Starts programs with posix_spawn and collects their exit status by polling waitpid. start()
 * builds the arguments, environment and descriptors and returns an object that owns the child;
 * waitExit() reaps it and stores the status. That stored status is what the other methods go by:
 * once it is set, the process id is no longer signalled or waited for. runCommand() puts these
 * together for a single bounded run and can collect the output through a temporary file.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace velorift::test {

namespace {

// The pointers borrow the strings' own buffers, so the vector must outlive the spawn call and must
// not change after this. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const Command& cmd, std::string* error) {
  std::vector<std::string> argStore{cmd.program};
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = pointers(argStore);
  std::vector<std::string> envStore;
  if (cmd.env) {
    envStore = *cmd.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), cmd.moreEnv.begin(), cmd.moreEnv.end());
  std::vector<char*> envp = pointers(envStore);

  // The child carries out these actions in the order they are added, which the steps below rely
  // on.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Nothing a test starts reads the test runner's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = cmd.stdoutFile.empty() ? "/dev/null" : cmd.stdoutFile;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (cmd.stderrFile == "&1") {
    // Descriptor 1 is already open on its target here, so both streams share one file and one
    // offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    const std::string err = cmd.stderrFile.empty() ? "/dev/null" : cmd.stderrFile;
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Comes after the output files are opened: their relative paths count from this process's
  // folder, while a relative program path counts from `workDir`.
  if (!cmd.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.workDir.c_str());
  // Ports and files the test holds stay the test's alone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  // A bare name is looked up on this process's PATH.
  const bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and doesn't report it through errno.
  if (rc != 0) {
    if (error) *error = "cannot start " + cmd.program + ": " + std::strerror(rc);
    return nullptr;
  }
  // The constructor is private, which std::make_unique can't reach.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  // Already reaped: the kill below could hit a stranger with the same id.
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so only its own id means it has ended.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of 0 still looks once; running() depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

Finished runCommand(Command cmd, std::chrono::milliseconds limit, bool captureOut) {
  Finished r;
  std::string outFile;
  if (captureOut) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velorift-out-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    // The command isn't run at all then, and the status stays -1.
    if (fd < 0) return r;
    ::close(fd);
    outFile = cmd.stdoutFile = tmpl;
  }
  // `child` lives only in this block, so it has ended and been reaped before its output file is
  // read.
  if (auto child = ChildProcess::start(cmd)) {
    if (auto status = child->waitExit(limit)) r.status = *status;
    // Past the limit the destructor kills it.
  }
  if (captureOut) {
    std::ifstream in(outFile, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(outFile);
  }
  return r;
}

}  // namespace velorift::test
