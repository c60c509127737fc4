#pragma once
// The hidden tray window's class and title: created by tray.cpp, found by a
// later copy of the program (instance.cpp).
namespace velorift::platform {

inline constexpr wchar_t kTrayClassName[] = L"VeloriftRDPTrayWindowClass";
inline constexpr wchar_t kTrayWindowName[] = L"VeloriftRDPTrayHost";

}  // namespace velorift::platform
