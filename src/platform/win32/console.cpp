#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf.h"

namespace velorift::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr || n != argc) {
    // Should never differ; the C runtime's reading is the fallback.
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  }
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

bool consoleIsThisProcessAlone() {
  // A console opened from cmd or PowerShell also lists the shell.
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

}  // namespace velorift::platform
