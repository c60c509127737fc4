// velorift-client's local listener: a port it cannot listen on is reported
// with the system's reason, and before any handshake with the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "client/tunnel_client.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 held in the listening state until destroyed.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP port on 127.0.0.1 with nobody behind it (free a moment ago).
uint16_t silentUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct RunResult {
  int status = -1;  // exit status, -1 when it did not end by itself in time
  std::string stdoutText, stderrText;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult runClient(const std::vector<std::string>& args) {
  auto dir = std::filesystem::temp_directory_path() / ("velorift-client-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  velorift::test::Command cmd;
  cmd.program = VELORIFT_CLIENT_PATH;
  cmd.args = args;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  cmd.stdoutFile = (dir / "stdout.txt").string();
  cmd.stderrFile = (dir / "stderr.txt").string();
  RunResult r;
  // Generous: this limit only ends a client that would otherwise run on.
  r.status = velorift::test::runCommand(cmd, 30s).status;
  r.stdoutText = slurp(cmd.stdoutFile);
  r.stderrText = slurp(cmd.stderrFile);
  std::filesystem::remove_all(dir);
  return r;
}

struct ListenCase {
  const char* name;
  std::string host;    // asked to listen on host:<a port held on 127.0.0.1>
  std::string reason;  // the system's words for the failure
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

std::vector<ListenCase> listenCases() {
  return {
      {"taken_port", "127.0.0.1", std::strerror(EADDRINUSE)},
      // 192.0.2.1 (documentation range) is no address of this machine.
      {"foreign_address", "192.0.2.1", std::strerror(EADDRNOTAVAIL)},
  };
}

class ClientListen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ClientListen, FailureCarriesTheSystemsReason) {
  const ListenCase& tc = GetParam();
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  const uint16_t port = taken.port();
  const std::string expected = "cannot listen on " + tc.host + ":" + std::to_string(port) + ": " + tc.reason;

  velorift::Error err = velorift::client::checkListenAddress(tc.host, port);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, expected);

  // The command line: the local port is checked first, so there is no word
  // of the server (which does not answer) and no handshake before the error.
  RunResult r = runClient({"--server", "127.0.0.1:" + std::to_string(silentUdpPort()), "--key", "k", "--listen",
                           tc.host + ":" + std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, "velorift-client: " + expected + "\n");
  EXPECT_EQ(r.stdoutText, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientListen, ::testing::ValuesIn(listenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientListen, FreePortPassesTheCheckAndIsLeftFree) {
  uint16_t port = 0;
  {
    TakenPort probe;  // learns a free port and frees it again
    port = probe.port();
  }
  ASSERT_GT(port, 0);
  EXPECT_FALSE(velorift::client::checkListenAddress("127.0.0.1", port).has_value());
  // The check closed its listener: the port can be listened on at once.
  EXPECT_FALSE(velorift::client::checkListenAddress("127.0.0.1", port).has_value());
}

}  // namespace
