// Stands in for msedge.exe / chrome.exe: appends its process id and
// arguments (one per line, then an empty line) to launches.txt beside
// itself, then shows a minimised window titled like the control page until
// it is closed or terminated; with exit_status.txt beside it, it ends at once
// with the status that file holds instead.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/system.h"

namespace {

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string record = std::to_string(GetCurrentProcessId()) + "\n";
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    record += a + "\n";
  }
  record += "\n";
  if (auto path = velorift::platform::pathBesideExecutable("launches.txt")) velorift::platform::appendFile(*path, record);
  // A browser that cannot show a window ends at once with a failure status.
  if (auto path = velorift::platform::pathBesideExecutable("exit_status.txt")) {
    if (auto text = velorift::platform::readFile(*path)) return std::atoi(text->c_str());
  }

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VeloriftFakeBrowser";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Velorift RDP - \u52A0\u901F\u670D\u52A1\u7AEF", WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, CW_USEDEFAULT, 540, 730, nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(hwnd, SW_SHOWMINIMIZED);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
