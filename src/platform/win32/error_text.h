#pragma once
// Words for a Win32 or Winsock error number, the one place where they are
// made: FormatMessageW's text, or, where the system has none (wine knows no
// Winsock texts), our own for the socket errors an operator meets. The
// number follows in brackets, for searching.
#include <string>

namespace velorift::platform {

std::string win32ErrorText(unsigned long code);

}  // namespace velorift::platform
