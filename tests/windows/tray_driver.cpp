// Drives velorift-server.exe's windows from another process, as the shell
// and the operator would:
//   tray_driver wait CLASS|- TITLE|- SECONDS     a window exists (exit 0) or not (1)
//   tray_driver gone CLASS|- TITLE|- SECONDS     no such window (exit 0) or still one (1)
//   tray_driver post CLASS|- TITLE|- MSG WPARAM LPARAM
//   tray_driver restored CLASS|- TITLE|- SECONDS the window is not minimised (exit 0)
// Numbers are decimal or 0x-hex; "-" stands for no class or no title.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND find(const wchar_t* cls, const wchar_t* title) {
  return FindWindowW(std::wcscmp(cls, L"-") == 0 ? nullptr : cls, std::wcscmp(title, L"-") == 0 ? nullptr : title);
}

template <typename Pred>
bool within(double seconds, Pred pred) {
  DWORD end = GetTickCount() + static_cast<DWORD>(seconds * 1000);
  while (true) {
    if (pred()) return true;
    if (static_cast<LONG>(GetTickCount() - end) >= 0) return false;
    Sleep(50);
  }
}

unsigned long long number(const wchar_t* s) { return std::wcstoull(s, nullptr, 0); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: tray_driver wait|gone|post|restored CLASS TITLE ...\n", stderr);
    return 2;
  }
  std::wstring cmd = argv[1];
  const wchar_t* cls = argv[2];
  const wchar_t* title = argv[3];
  if (cmd == L"wait" && argc == 5) return within(std::wcstod(argv[4], nullptr), [&] { return find(cls, title) != nullptr; }) ? 0 : 1;
  if (cmd == L"gone" && argc == 5) return within(std::wcstod(argv[4], nullptr), [&] { return find(cls, title) == nullptr; }) ? 0 : 1;
  if (cmd == L"restored" && argc == 5) {
    return within(std::wcstod(argv[4], nullptr), [&] {
             HWND h = find(cls, title);
             return h != nullptr && !IsIconic(h);
           })
               ? 0
               : 1;
  }
  if (cmd == L"post" && argc == 7) {
    HWND h = find(cls, title);
    if (h == nullptr) {
      std::fputs("tray_driver: no such window\n", stderr);
      return 1;
    }
    return PostMessageW(h, static_cast<UINT>(number(argv[4])), static_cast<WPARAM>(number(argv[5])),
                        static_cast<LPARAM>(number(argv[6])))
               ? 0
               : 1;
  }
  std::fputs("tray_driver: bad arguments\n", stderr);
  return 2;
}
