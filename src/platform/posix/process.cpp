#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/system.h"

extern char** environ;

namespace velorift::platform {

namespace {

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int pid() const override { return pid_; }

  bool running() override {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_;
  }

  void terminate() override {
    // The child stays a zombie until wait() reaps it under this lock, so the
    // id cannot have been reused while ended_ is false.
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) ::kill(pid_, SIGKILL);
  }

  int wait() override {
    std::lock_guard<std::mutex> waitLock(waitMu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return status_;
    }
    siginfo_t info{};
    // Wait without reaping, then reap under mu_ (see terminate()).
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    ended_ = true;
    status_ = (r == pid_ && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  const pid_t pid_;
  std::mutex waitMu_;  // one waiter at a time
  std::mutex mu_;      // guards ended_ and status_
  bool ended_ = false;
  int status_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::shared_ptr<ChildProcess> startProcess(const std::string& program,
                                           const std::vector<std::string>& args,
                                           Error* error) {
  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sockets and files of this process (the control API's listener above all)
  // must not outlive it inside a browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = "start " + program + ": " + ::strerror(rc);
    return nullptr;
  }
  return std::make_shared<PosixChild>(pid);
}

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto path = getEnv("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    // An empty entry means the current folder; it is skipped on purpose.
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string remoteDesktopClientName() { return "xfreerdp"; }

void exitNow(int status) { std::_Exit(status); }

}  // namespace velorift::platform
