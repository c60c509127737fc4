// Child processes with CreateProcessW: a command line quoted by the rules
// CommandLineToArgvW and the C runtime read back, no inherited handles, and
// a PATH search that never looks in the current folder.
#include "platform/process.h"

#include <windows.h>

#include <mutex>

#include "platform/system.h"
#include "platform/win32/error_text.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

class Win32Child : public ChildProcess {
 public:
  Win32Child(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  // The handle stays open for the object's life, so the process id cannot be
  // reused under it and terminate() never hits another process.
  ~Win32Child() override { CloseHandle(process_); }

  int pid() const override { return static_cast<int>(pid_); }

  bool running() override { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  void terminate() override {
    if (running()) TerminateProcess(process_, 1);
  }

  int wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
  DWORD pid_;
};

// One argument as CommandLineToArgvW reads it back: quoted when it is empty
// or holds a space, tab or quote; backslashes doubled before a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<ChildProcess> startProcess(const std::string& program, const std::vector<std::string>& args,
                                           Error* error) {
  std::wstring wprogram = widen(program);
  std::wstring cmd;
  appendQuoted(cmd, wprogram);
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No inherited handles: the control API's listening socket and the
  // tunnel's UDP socket must not outlive this process inside a browser.
  if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    if (error) *error = "start " + program + ": " + win32ErrorText(GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return std::make_shared<Win32Child>(pi.hProcess, pi.dwProcessId);
}

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  auto path = getEnv("PATH");
  if (!path) return std::nullopt;
  // A name without an extension takes each of PATHEXT's in turn.
  std::vector<std::string> suffixes{""};
  if (name.find('.') == std::string::npos) {
    auto pathext = getEnv("PATHEXT");
    suffixes = split(pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD", ';');
  }
  for (std::string dir : split(*path, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // An empty entry would mean the current folder; it is skipped on purpose,
    // and so is a relative one.
    if (dir.empty() || !(dir.size() >= 2 && (dir[1] == ':' || (dir[0] == '\\' && dir[1] == '\\')))) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const auto& suffix : suffixes) {
      if (name.find('.') == std::string::npos && suffix.empty()) continue;
      std::string candidate = dir + name + suffix;
      if (isFile(widen(candidate))) return candidate;
    }
  }
  return std::nullopt;
}

std::string remoteDesktopClientName() { return "mstsc.exe"; }

void exitNow(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached: the call above does not return for this process
}

}  // namespace velorift::platform
