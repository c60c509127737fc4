/*
 * Takes the handle count, thread count and working set of the current process from the Windows
 * API; a query that fails leaves its count at 0.
 */
#include <windows.h>
// After windows.h:
#include <psapi.h>
#include <tlhelp32.h>

#include "process_probe.h"

namespace velorift::test {

ProcessCounts processCounts() {
  ProcessCounts pc;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) pc.fds = static_cast<int>(handles);
  // A thread snapshot covers the whole system whatever id is passed, hence the owner test in the
  // loop.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    // Thread32First fails unless the size is set.
    te.dwSize = sizeof(te);
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      if (te.th32OwnerProcessID == self) ++pc.threads;
    }
    CloseHandle(snap);
  }
  PROCESS_MEMORY_COUNTERS mem{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof(mem))) {
    pc.rssKiB = static_cast<long>(mem.WorkingSetSize / 1024);
  }
  return pc;
}

// Windows has no per-process descriptor limit of this kind.
void ensureDescriptors(unsigned long) {}

}  // namespace velorift::test
