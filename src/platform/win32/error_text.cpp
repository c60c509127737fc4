/*
 * Turns an error number into one line of words with the number in brackets. The system's message
 * table is asked first, the socket texts kept here come second, and a fixed phrase last, so the
 * words are never empty. Both public functions end in the same path and give the same text for the
 * same code.
 */
#include "platform/win32/error_text.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/system.h"
#include "platform/win32/utf.h"

namespace velorift::platform {

namespace {

// Windows' own wording, for when FormatMessageW has none.
const char* winsockText(unsigned long code) {
  // A null result tells win32ErrorText to fall back on its fixed phrase.
  switch (code) {
    case WSAEADDRINUSE:
      return "Only one usage of each socket address (protocol/network address/port) is normally permitted";
    case WSAEADDRNOTAVAIL:
      return "The requested address is not valid in its context";
    case WSAEACCES:
      return "An attempt was made to access a socket in a way forbidden by its access permissions";
    case WSAECONNREFUSED:
      return "No connection could be made because the target machine actively refused it";
    case WSAECONNRESET:
      return "An existing connection was forcibly closed by the remote host";
    case WSAETIMEDOUT:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time";
    case WSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network";
    case WSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host";
    case WSAEMSGSIZE:
      return "A message sent on a datagram socket was larger than the internal message buffer or some other network "
             "limit";
    case WSAENOBUFS:
      return "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
             "because a queue was full";
    case WSAEAFNOSUPPORT:
      return "An address incompatible with the requested protocol was used";
    case WSAEINVAL:
      return "An invalid argument was supplied";
    case WSAEWOULDBLOCK:
      return "A non-blocking socket operation could not be completed immediately";
    case WSANOTINITIALISED:
      return "Either the application has not called WSAStartup, or WSAStartup failed";
    default:
      return nullptr;
  }
}

}  // namespace

std::string win32ErrorText(unsigned long code) {
  wchar_t* msg = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores its address in msg,
  // hence the cast of &msg. IGNORE_INSERTS leaves placeholders such as %1 as they are, which is
  // needed because no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  // The text is copied before LocalFree releases the system's buffer.
  std::wstring text = n > 0 && msg != nullptr ? std::wstring(msg, n) : std::wstring();
  if (msg != nullptr) LocalFree(msg);
  // System messages end in a full stop and a line break. Cutting them lets the number follow on
  // the same line: code 5 in English gives "Access is denied (5)".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  std::string words = narrow(text);
  if (words.empty()) {
    const char* own = winsockText(code);
    words = own ? own : "unknown error";
  }
  return words + " (" + std::to_string(code) + ")";
}

// A negative code wraps to its unsigned 32-bit value, so -1 is shown as 4294967295.
std::string osErrorText(int code) { return win32ErrorText(static_cast<unsigned long>(code)); }

}  // namespace velorift::platform
