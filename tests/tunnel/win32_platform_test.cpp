// The Windows side of the platform seam the tunnel and the control API lean
// on besides UDP: console termination events and the listening socket's
// options. Windows build only (run under wine by tools/windows/test.sh).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "platform/listen_socket.h"
#include "platform/signals.h"
#include "platform/udp.h"

namespace velorift::platform {
namespace {

using namespace std::chrono_literals;

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { WSACleanup(); }
};

SOCKET preparedTcpSocket() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) prepareListenSocket(static_cast<std::intptr_t>(s));
  return s;
}

int bindLoopback(SOCKET s, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// A second copy of the program must not share the control port, and child
// processes must not inherit the listening socket.
TEST(Win32ListenSocket, ExclusiveAndNotInherited) {
  Winsock ws;
  SOCKET first = preparedTcpSocket();
  ASSERT_NE(INVALID_SOCKET, first);
  ASSERT_EQ(0, bindLoopback(first, 0)) << WSAGetLastError();
  ASSERT_EQ(0, listen(first, 4));
  sockaddr_in bound{};
  int len = sizeof(bound);
  ASSERT_EQ(0, getsockname(first, reinterpret_cast<sockaddr*>(&bound), &len));
  const uint16_t port = ntohs(bound.sin_port);

  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags));
  EXPECT_EQ(0u, flags & HANDLE_FLAG_INHERIT);

  SOCKET second = preparedTcpSocket();
  ASSERT_NE(INVALID_SOCKET, second);
  EXPECT_NE(0, bindLoopback(second, port));
  const int e = WSAGetLastError();
  EXPECT_TRUE(e == WSAEADDRINUSE || e == WSAEACCES) << e;
  closesocket(second);

  // A plain socket without the options cannot take the port either.
  SOCKET plain = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL on = TRUE;
  setsockopt(plain, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
  EXPECT_NE(0, bindLoopback(plain, port));
  closesocket(plain);
  closesocket(first);
}

// Ctrl+C and Ctrl+Break are held for waitForTerminationSignal() (the process
// lives on) and read as SIGINT.
TEST(Win32Signals, ConsoleBreakIsHeldAndReadsAsSigint) {
  blockTerminationSignals();
  // Wine (and a process started without a console) cannot raise the event.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console to raise events on (error " << GetLastError() << ")";
  }
  // The waiter may never return if the event is lost: it runs detached and
  // the test waits a bounded time for its answer.
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> got = answer->get_future();
  std::thread([answer] { answer->set_value(waitForTerminationSignal()); }).detach();
  ASSERT_EQ(std::future_status::ready, got.wait_for(5s));
  EXPECT_EQ(SIGINT, got.get());
}

}  // namespace
}  // namespace velorift::platform
