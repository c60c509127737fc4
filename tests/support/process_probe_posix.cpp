/*
 * Takes the process's counts from /proc/self and raises its descriptor limit through setrlimit.
 */
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_probe.h"

namespace velorift::test {

ProcessCounts processCounts() {
  ProcessCounts pc;
  // The listing's own descriptor is counted too, equally in each sample.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++pc.fds;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++pc.threads;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the padding and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) pc.rssKiB = std::stol(line.substr(6));
  }
  return pc;
}

void ensureDescriptors(unsigned long n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < n) {
    // Without privileges the soft limit can't pass the hard one, so the result may stay below `n`.
    rl.rlim_cur = std::min<rlim_t>(n, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace velorift::test
