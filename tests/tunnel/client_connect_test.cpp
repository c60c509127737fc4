// Connecting in one step: velorift-client reads a connection file, and with
// --rdp (or double-clicked beside one file) starts the Remote Desktop client
// against a free local port and ends when it ends. The Remote Desktop client
// is rdp_stand_in, the server a real TunnelManager in this process relaying
// to an echo service.
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/command_line.h"
#include "rdp_stand_in/pattern.h"
#include "settings/connection_file.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "tunnel/tunnel_manager.h"

namespace velorift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kKey = "connect-test-key-7f3a";
const std::string kSessionStart = "[*] 新的 RDP 加速会话已建立 -> ";
const std::string kSessionEnd = "[*] RDP 加速会话已断开";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A folder of the test's own, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("velorift-connect-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stand-in for the Remote Desktop port: echoes and keeps what it read.
class EchoService {
 public:
  EchoService() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      std::string buf(65536, '\0');
      while (!ec) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (n == 0) continue;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.append(buf.data(), n);
        }
        asio::write(s, asio::buffer(buf.data(), n), ec);
      }
    });
  }
  ~EchoService() {
    // A test that never connected leaves the accept waiting: give it one.
    asio::error_code ec;
    {
      tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }  // closed: the service reads its end
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

// velorift-client run as a program: its own folder, environment and output
// files; `whileRunning` may act on it once a line appears on its stdout.
struct ClientRun {
  std::string exe = VELORIFT_CLIENT_PATH;
  std::vector<std::string> args;
  std::vector<std::string> env;
  fs::path cwd;
  fs::path outDir;
  std::string waitFor;                   // a line on stdout that triggers `whileRunning`
  std::function<void(test::ChildProcess&)> whileRunning;

  int status = -1;  // -1: killed at the limit
  std::string out, err;

  void run() {
    test::Command cmd;
    cmd.program = exe;
    cmd.args = args;
    std::vector<std::string> envStore{"PATH=/usr/bin:/bin"};
    envStore.insert(envStore.end(), env.begin(), env.end());
    cmd.env = envStore;
    cmd.workDir = cwd.string();
    cmd.stdoutFile = (outDir / "stdout.txt").string();
    cmd.stderrFile = (outDir / "stderr.txt").string();
    std::string why;
    std::unique_ptr<test::ChildProcess> child = test::ChildProcess::start(cmd, &why);
    ASSERT_TRUE(child) << why;
    // Generous: this limit only ends a client that would otherwise run on
    // (the child is killed when `child` goes).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool acted = false;
    std::optional<int> st;
    while (!(st = child->waitExit(10ms)) && std::chrono::steady_clock::now() < deadline) {
      if (!acted && whileRunning && slurp(cmd.stdoutFile).find(waitFor) != std::string::npos) {
        acted = true;
        whileRunning(*child);
      }
    }
    status = st.value_or(-1);
    out = slurp(cmd.stdoutFile);
    err = slurp(cmd.stderrFile);
  }
};

class ClientConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_.SetLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      serverLines_ += line + "\n";
    });
    Config cfg;
    cfg.AuthKey = kKey;
    cfg.TunnelPort = port_;
    cfg.TargetPort = echo_.port();
    ASSERT_FALSE(tunnel_.Start(cfg));
    connectionFile_ = (dir_.path / "office.velorift").string();
    ASSERT_FALSE(writeConnectionFile(connectionFile_, ConnectionFile{"127.0.0.1", port_, kKey}));
  }
  void TearDown() override { tunnel_.Stop(); }

  std::string serverLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return serverLines_;
  }
  // The server logs a session's end after the client may have exited.
  bool waitServerLine(const std::string& needle, int n) {
    for (int i = 0; i < 500 && count(serverLines(), needle) < n; ++i) std::this_thread::sleep_for(10ms);
    return count(serverLines(), needle) == n;
  }
  ClientRun client(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ClientRun r;
    r.args = std::move(args);
    r.env = std::move(env);
    r.env.push_back(std::string("VELORIFT_RDP_CLIENT=") + VELORIFT_RDP_STAND_IN_PATH);
    r.outDir = dir_.path;
    r.cwd = dir_.path;
    return r;
  }
  // What every run through the stand-in shows: one session carried exactly,
  // started against the port the client listened on, and the key nowhere.
  void expectOneExactSession(const ClientRun& r, size_t bytes) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("connected to 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos) << r.out;
    const std::string listening = "listening on 127.0.0.1:";
    auto at = r.out.find(listening);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string localPort = r.out.substr(at + listening.size(), r.out.find('\n', at) - at - listening.size());
    EXPECT_NE(localPort, "0");
    EXPECT_NE(localPort, "13389") << "--rdp takes a port the system picks";
    EXPECT_NE(r.out.find(std::string("started ") + VELORIFT_RDP_STAND_IN_PATH + " /v:127.0.0.1:" + localPort),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("stand-in: " + std::to_string(bytes) + " bytes echoed exactly"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    EXPECT_EQ(echo_.received(), test::standInPattern(bytes));
    EXPECT_TRUE(waitServerLine(kSessionEnd, 1)) << serverLines();
    EXPECT_EQ(count(serverLines(), kSessionStart), 1) << serverLines();
    EXPECT_EQ(serverLines().find("[!]"), std::string::npos) << serverLines();
    EXPECT_EQ(serverLines().find("[X]"), std::string::npos) << serverLines();
  }

  TempDir dir_;
  uint16_t port_ = support::freeTunnelPort();
  EchoService echo_;
  std::string connectionFile_;
  std::mutex mu_;
  std::string serverLines_;
  TunnelManager tunnel_;  // last: stopped and joined before the rest goes
};

TEST_F(ClientConnect, FileAndRdpCarryTheSessionAndEndWithTheRemoteDesktopClient) {
  const size_t bytes = 4 << 20;
  ClientRun r = client({connectionFile_, "--rdp"}, {"VELORIFT_STAND_IN_BYTES=" + std::to_string(bytes)});
  r.run();
  expectOneExactSession(r, bytes);
}

// Double-clicked: no arguments, one connection file beside the executable.
TEST_F(ClientConnect, WithoutArgumentsTheOneFileBesideItIsUsedWithRdp) {
  TempDir exeDir;
  const fs::path exe = exeDir.path / "velorift-client";
  fs::copy_file(VELORIFT_CLIENT_PATH, exe);
  fs::copy_file(connectionFile_, exeDir.path / "office.velorift");
  fs::remove(connectionFile_);  // the current folder holds none
  ClientRun r = client({}, {"VELORIFT_STAND_IN_BYTES=65536"});
  r.exe = exe.string();
  r.run();
  EXPECT_NE(r.out.find("using the connection file " + (exeDir.path / "office.velorift").string() + "\n"),
            std::string::npos)
      << r.out;
  expectOneExactSession(r, 65536);
}

// The Remote Desktop client's own status is shown, but its end is the
// normal end of this program.
TEST_F(ClientConnect, RemoteDesktopClientStatusIsReported) {
  ClientRun r = client({connectionFile_, "--rdp"}, {"VELORIFT_STAND_IN_BYTES=1000", "VELORIFT_STAND_IN_EXIT=5"});
  r.run();
  EXPECT_NE(r.out.find(std::string(VELORIFT_RDP_STAND_IN_PATH) + " ended with status 5\n"), std::string::npos)
      << r.out;
  expectOneExactSession(r, 1000);
}

// Ended from outside (Ctrl+C, a service stop), the client takes the Remote
// Desktop client it started with it: no orphan left connected to nothing.
TEST_F(ClientConnect, TerminationEndsTheRemoteDesktopClientToo) {
  ClientRun r = client({connectionFile_, "--rdp"}, {"VELORIFT_STAND_IN_BYTES=1000", "VELORIFT_STAND_IN_HOLD=1"});
  pid_t standIn = -1;
  r.waitFor = "stand-in: holding\n";
  r.whileRunning = [&](test::ChildProcess& client) {
    const int pid = client.pid();
    // The stand-in is the client's only child.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    children >> standIn;
    client.signal(SIGTERM);
  };
  r.run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_GT(standIn, 0);
  // Ended and reaped by the client, not left running on its own.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(standIn)));
  EXPECT_EQ(r.out.find("ended with status"), std::string::npos) << r.out;
  EXPECT_TRUE(waitServerLine(kSessionEnd, 1)) << serverLines();
}

TEST_F(ClientConnect, WithoutArgumentsAndNoSingleFileItExplains) {
  struct Case {
    const char* name;
    int besideExe;   // connection files beside the executable
    int inCurrent;   // and in the current folder
    std::string says;
  };
  const Case cases[] = {
      {"none", 0, 0, "No connection file (*.velorift) was found beside velorift-client or in the current folder.\n"},
      {"two beside it", 2, 0, "Several connection files were found"},
      {"one here, one there", 1, 1, "Several connection files were found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir exeDir, cwd;
    fs::copy_file(VELORIFT_CLIENT_PATH, exeDir.path / "velorift-client");
    for (int i = 0; i < c.besideExe; ++i) fs::copy_file(connectionFile_, exeDir.path / ("s" + std::to_string(i) + ".velorift"));
    for (int i = 0; i < c.inCurrent; ++i) fs::copy_file(connectionFile_, cwd.path / ("c" + std::to_string(i) + ".velorift"));
    fs::create_directory(cwd.path / "folder.velorift");  // a folder is no file
    ClientRun r = client({});
    r.exe = (exeDir.path / "velorift-client").string();
    r.cwd = cwd.path;
    r.run();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("To connect:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("velorift-server -export-connection velorift-connection.velorift"), std::string::npos);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("stand-in:"), std::string::npos) << "nothing was started";
    EXPECT_EQ(r.out.find("folder.velorift"), std::string::npos);
    // A terminal outlives the program: no waiting for Enter on Linux.
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos);
  }
}

TEST_F(ClientConnect, BadConnectionFileIsNamedWithItsReason) {
  const std::string bad = (dir_.path / "bad.velorift").string();
  std::ofstream(bad) << R"({"version":1,"host":"127.0.0.1","port":99999,"key":"k"})";
  ClientRun r = client({bad, "--rdp"});
  r.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velorift-client: connection file " + bad +
                       ": the member \"port\" must be a port number from 1 to 65535\n");
  EXPECT_EQ(r.out, "");
}

// The command line in-process: which source each value comes from.
TEST(ClientCommandLine, SourcesAndDefaults) {
  TempDir dir;
  const std::string file = (dir.path / "c.velorift").string();
  ASSERT_FALSE(writeConnectionFile(file, ConnectionFile{"2001:db8::5", 8443, "file-key"}));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> envKey;
    std::string host, key, listen, server;
    bool rdp;
  };
  const Case cases[] = {
      {{file}, std::nullopt, "2001:db8::5", "file-key", "127.0.0.1:13389", "[2001:db8::5]:8443", false},
      {{file, "--rdp"}, std::nullopt, "2001:db8::5", "file-key", "127.0.0.1:0", "[2001:db8::5]:8443", true},
      {{"--rdp", file, "--listen", "127.0.0.1:5000"}, std::nullopt, "2001:db8::5", "file-key", "127.0.0.1:5000",
       "[2001:db8::5]:8443", true},
      // The file's key before the environment's; --key before both.
      {{file}, "env-key", "2001:db8::5", "file-key", "127.0.0.1:13389", "[2001:db8::5]:8443", false},
      {{file, "--key", "cli-key"}, "env-key", "2001:db8::5", "cli-key", "127.0.0.1:13389", "[2001:db8::5]:8443",
       false},
      {{"--server", "192.0.2.9:443"}, "env-key", "192.0.2.9", "env-key", "127.0.0.1:13389", "192.0.2.9:443", false},
  };
  auto label = [](const std::vector<std::string>& args) {
    std::string l;
    for (const auto& a : args) l += "[" + a + "]";
    return l;
  };
  for (const auto& c : cases) {
    client::ClientCommand cmd;
    client::ClientSetup setup;
    auto problem = client::parseClientArgs(c.args, cmd);
    if (!problem) problem = client::resolveClientSetup(cmd, c.envKey, setup);
    ASSERT_FALSE(problem.has_value()) << label(c.args) << ": " << problem->message;
    EXPECT_EQ(setup.opts.host, c.host) << label(c.args);
    EXPECT_EQ(setup.opts.key, c.key) << label(c.args);
    EXPECT_EQ(setup.listenText, c.listen) << label(c.args);
    EXPECT_EQ(setup.serverText, c.server) << label(c.args);
    EXPECT_EQ(setup.rdp, c.rdp) << label(c.args);
  }

  struct Problem {
    std::vector<std::string> args;
    std::optional<std::string> envKey;
    std::string message;
  };
  const Problem problems[] = {
      {{"--server", "192.0.2.9:443"}, std::nullopt, "no access key: set VELORIFT_KEY (or use a connection file)"},
      {{}, "env-key", "name a connection file (or give --server HOST:PORT)"},
      {{file, "--server", "192.0.2.9:443"}, std::nullopt, "give either a connection file or --server, not both"},
      {{file, file}, std::nullopt, "one connection file at most, got a second: " + file},
      {{file, "--bogus"}, std::nullopt, "unknown argument --bogus"},
      {{file, "--listen"}, std::nullopt, "missing value for --listen"},
      {{file, "--listen", "127.0.0.1:70000"}, std::nullopt, "--listen: bad port \"70000\" (0-65535)"},
      {{"--server", "192.0.2.9:0"}, "k", "--server: bad port \"0\" (1-65535)"},
  };
  for (const auto& c : problems) {
    client::ClientCommand cmd;
    client::ClientSetup setup;
    auto problem = client::parseClientArgs(c.args, cmd);
    if (!problem) problem = client::resolveClientSetup(cmd, c.envKey, setup);
    ASSERT_TRUE(problem.has_value()) << label(c.args);
    EXPECT_EQ(problem->message, c.message) << label(c.args);
    EXPECT_TRUE(problem->usage) << label(c.args);
  }
  // A file that cannot be read is a problem of the file, not of the usage.
  client::ClientCommand cmd;
  client::ClientSetup setup;
  ASSERT_FALSE(client::parseClientArgs({(dir.path / "missing.velorift").string()}, cmd));
  auto problem = client::resolveClientSetup(cmd, std::nullopt, setup);
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->usage);
  EXPECT_EQ(problem->message,
            "connection file " + (dir.path / "missing.velorift").string() + ": cannot be read (missing, or no access)");
}

}  // namespace
}  // namespace velorift
