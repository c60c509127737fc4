// velorift-server.exe under wine, driven from Linux: the registry decides the
// Remote Desktop port, the Linux client relays a session through it, its
// files have the Linux build's form, and its tray window answers messages
// posted from another process (tests/windows/tray_driver.exe), including the
// control window launcher with a stand-in browser. Run by
// tools/windows/test.sh (VELORIFT_TEST_SERVER / VELORIFT_TEST_LAUNCHER, and
// VELORIFT_TEST_WINDOWS_HELPERS for the helper .exe folder); skipped
// otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_harness.h"

namespace velorift::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const char kTrayClass[] = "VeloriftRDPTrayWindowClass";
const char kWindowTitle[] = "Velorift RDP - 加速服务端";

std::string configWith(int tunnelPort, int targetPort = 3389) {
  return json{{"auth_key", "test-key"}, {"server_ip", "198.51.100.7"}, {"tunnel_port", tunnelPort},
              {"target_port", targetPort}, {"auto_start", false}}
      .dump(2);
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!programUnderTest().windows()) GTEST_SKIP() << "needs VELORIFT_TEST_LAUNCHER (tools/windows/test.sh)";
  }
  static std::string helper(const std::string& name) {
    const char* dir = std::getenv("VELORIFT_TEST_WINDOWS_HELPERS");
    return std::string(dir ? dir : ".") + "/" + name;
  }
  // tray_driver.exe with these arguments; its exit status.
  static int driver(const std::vector<std::string>& args) {
    std::vector<std::string> all{helper("tray_driver.exe")};
    all.insert(all.end(), args.begin(), args.end());
    return runLauncher(all);
  }
  static int post(uint32_t msg, uint64_t wParam, int64_t lParam) {
    return driver({"post", kTrayClass, "-", std::to_string(msg), std::to_string(wParam), std::to_string(lParam)});
  }
  json status(ServerProcess& s) { return json::parse(s.get("/api/status")->body); }
  // The activity log's messages without their time stamps.
  static std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    for (auto& line : splitLines(log)) out.push_back(line.size() > 11 ? line.substr(11) : line);
    return out;
  }
};

TEST_F(WindowsProgram, RegistryPortNumberDecidesTargetPort) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> value;
    int expected;
  };
  const Case cases[] = {
      {std::make_pair("REG_DWORD", "3390"), 3390},
      {std::make_pair("REG_QWORD", "3391"), 3391},
      {std::make_pair("REG_SZ", "3392"), 3389},      // wrong type: the fallback
      {std::make_pair("REG_DWORD", "0"), 3389},      // out of range
      {std::make_pair("REG_DWORD", "70000"), 3389},
      {std::nullopt, 3389},                          // no value
  };
  for (const auto& c : cases) {
    std::string label = c.value ? c.value->first + " " + c.value->second : "none";
    ASSERT_TRUE(setWindowsRdpPort(c.value)) << label;
    ServerProcess server;
    ServerOptions opts;
    opts.setRdpPort = false;
    opts.config = configWith(support::freeTunnelPort(), 4000);
    ASSERT_TRUE(server.start(opts)) << label;
    EXPECT_EQ(status(server)["target_port"], c.expected) << label;
    EXPECT_EQ(json::parse(server.readFile("server_config.json"))["target_port"], c.expected) << label;
  }
}

// A TCP echo server on 127.0.0.1 standing in for Remote Desktop.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int connectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(WindowsProgram, LinuxClientRelaysSessionByteExact) {
  EchoServer echo;
  int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.rdpPort = echo.port();
  opts.config = configWith(udp);
  ASSERT_TRUE(server.start(opts)) << server.readFile("server.log");
  ASSERT_EQ(status(server)["target_port"], echo.port());

  // The Linux client, listening on a local port of its own.
  int local = 0;
  {
    PortHolder probe(0, false);
    local = probe.port();
  }
  Command cmd;
  cmd.program = VELORIFT_CLIENT_PATH;
  cmd.args = {"--server", "127.0.0.1:" + std::to_string(udp), "--key", "test-key", "--listen",
              "127.0.0.1:" + std::to_string(local)};
  cmd.stdoutFile = server.path("client.out");
  cmd.stderrFile = "&1";
  std::unique_ptr<ChildProcess> client = ChildProcess::start(cmd);
  ASSERT_TRUE(client);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server.readFile("client.out").find("listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(server.readFile("client.out").find("listening on"), std::string::npos) << server.readFile("client.out");

  const std::size_t kSize = 16u << 20;
  std::string data(kSize, '\0');
  std::mt19937_64 rng(42);
  for (auto& ch : data) ch = static_cast<char>(rng());
  int fd = connectTcp(local);
  ASSERT_GE(fd, 0);
  // Like Remote Desktop, no half-close: a relay ends the whole session when
  // either side closes, so every byte is read back before closing.
  std::thread writer([&] {
    for (std::size_t off = 0; off < kSize;) {
      ssize_t w = ::send(fd, data.data() + off, std::min<std::size_t>(kSize - off, 65536), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  });
  std::string back;
  back.reserve(kSize);
  char buf[65536];
  ssize_t n;
  while (back.size() < kSize && (n = ::recv(fd, buf, sizeof(buf), 0)) > 0) back.append(buf, static_cast<std::size_t>(n));
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), kSize);
  EXPECT_TRUE(back == data) << "the echoed bytes differ";

  // Both directions counted once the session has ended.
  deadline = std::chrono::steady_clock::now() + 10s;
  json s;
  do {
    s = status(server);
    if (s["active_streams"] == 0 && s["bytes_recv"] == kSize && s["bytes_sent"] == kSize) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(s["bytes_recv"], kSize);
  EXPECT_EQ(s["bytes_sent"], kSize);
  EXPECT_EQ(s["active_streams"], 0);
  client->signal(SIGTERM);
  EXPECT_TRUE(client->waitExit(10s).has_value());
}

// Connecting in one step against the Windows program: -export-connection
// writes the file (the same the page's download gives), and velorift-client
// FILE --rdp connects with it alone; the stand-in for mstsc relays through
// velorift-server.exe byte for byte and the client ends with it.
TEST_F(WindowsProgram, ExportedConnectionFileConnects) {
  EchoServer echo;
  const int udp = support::freeTunnelPort();
  const std::string config = json{{"auth_key", "test-key"}, {"server_ip", "127.0.0.1"}, {"tunnel_port", udp},
                                  {"target_port", 3389}, {"auto_start", false}}
                                 .dump(2);
  ServerProcess exporter;
  ServerOptions eopts;
  eopts.config = config;
  eopts.args = {"-export-connection", "office.velorift"};
  eopts.waitForApi = false;
  ASSERT_TRUE(exporter.start(eopts));
  ASSERT_EQ(exporter.waitExit(60s), 0) << exporter.stderrText();
  const std::string exported = exporter.readFile("office.velorift");
  EXPECT_EQ(json::parse(exported), (json{{"version", 1}, {"host", "127.0.0.1"}, {"port", udp}, {"key", "test-key"}}));
  EXPECT_FALSE(exporter.fileExists("server.log")) << "nothing started";

  ServerProcess server;
  ServerOptions opts;
  opts.rdpPort = echo.port();
  opts.config = config;
  ASSERT_TRUE(server.start(opts)) << server.readFile("server.log");
  auto download = server.get("/api/connection_file");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, exported);

  const std::string file = server.path("office.velorift");
  std::ofstream(file, std::ios::binary) << exported;
  Command cmd;
  cmd.program = VELORIFT_CLIENT_PATH;
  cmd.args = {file, "--rdp"};
  cmd.moreEnv = {std::string("VELORIFT_RDP_CLIENT=") + VELORIFT_RDP_STAND_IN_PATH, "VELORIFT_STAND_IN_BYTES=4194304"};
  cmd.stdoutFile = server.path("client.out");
  cmd.stderrFile = "&1";
  const int status = runCommand(cmd, 60s).status;
  const std::string text = server.readFile("client.out");
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("stand-in: 4194304 bytes echoed exactly"), std::string::npos) << text;
  EXPECT_EQ(text.find("test-key"), std::string::npos);
  EXPECT_TRUE(server.waitForLog("[*] RDP 加速会话已断开", 10s)) << server.readFile("server.log");
}

// The settings file byte for byte, and server.log in the same form, as the
// Linux build writes them from the same start.
TEST_F(WindowsProgram, FilesHaveTheLinuxForm) {
  int udp = support::freeTunnelPort();
  auto run = [&](bool windowsProgram) {
    ServerProcess server;
    ServerOptions opts;
    opts.rdpPort = 3395;
    opts.config = configWith(udp, 4000);
    if (!windowsProgram) server.useLinuxProgram();
    EXPECT_TRUE(server.start(opts)) << server.exitReport();
    auto exited = server.post("/api/exit");
    EXPECT_TRUE(exited && exited->body == "{\"code\":0}\n") << (exited ? exited->body : "no answer");
    EXPECT_EQ(server.waitExit(10s), 0) << server.exitReport();
    return std::make_pair(server.readFile("server_config.json"), server.readFile("server.log"));
  };
  auto linux = run(false);
  auto windows = run(true);
  EXPECT_EQ(windows.first, linux.first);
  // Time stamps differ; every line's form and text are the same.
  std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
  auto mask = [&](const std::string& log) {
    std::string out;
    for (auto& line : splitLines(log)) out += std::regex_replace(line, stamp, "[hh:mm:ss] ") + "|";
    return out;
  };
  EXPECT_EQ(mask(windows.second), mask(linux.second));
}

TEST_F(WindowsProgram, StartupScriptBytes) {
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(server.start(opts));
  ASSERT_EQ(server.post("/api/set_autostart", "{\"auto_start\":true}")->body, "{\"auto_start\":true,\"code\":0}\n");
  // The program's own path as Windows names it: Z: maps the Linux root.
  std::string winPath = "Z:" + server.path("velorift-server.exe");
  for (auto& c : winPath) {
    if (c == '/') c = '\\';
  }
  std::ifstream in(server.startupEntryFile(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "@echo off\r\nstart \"\" \"" + winPath + "\" -autostart\r\n");
  ASSERT_EQ(server.post("/api/set_autostart", "{\"auto_start\":false}")->body, "{\"auto_start\":false,\"code\":0}\n");
  EXPECT_FALSE(fs::exists(server.startupEntryFile()));
}

TEST_F(WindowsProgram, TrayWindowAnswersMessagesFromOutside) {
  int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(udp);
  ASSERT_TRUE(server.start(opts));
  ASSERT_EQ(driver({"wait", kTrayClass, "VeloriftRDPTrayHost", "10"}), 0);
  // The hidden window is not the control window.
  EXPECT_EQ(driver({"wait", "-", kWindowTitle, "0"}), 1);

  // Notifications of the icon other than the three clicks do nothing.
  for (int64_t other : {0x0200, 0x0201, 0x0204, 0x0400}) EXPECT_EQ(post(1124, 0, other), 0);
  // Neither does a command of no menu item.
  EXPECT_EQ(post(0x0111, 2999, 0), 0);
  EXPECT_EQ(post(0x0111, 0x10000 | 1999, 0), 0);

  // A right click opens the menu (not visible headless); the window keeps
  // answering afterwards.
  EXPECT_EQ(post(1124, 0, 0x0205), 0);

  // 2002 toggles, in both directions; the high word does not matter.
  EXPECT_EQ(post(0x0111, 2002, 0), 0);
  EXPECT_TRUE(server.waitForLog("[OK] 加速服务已停止", 10s));
  EXPECT_EQ(status(server)["running"], false);
  EXPECT_EQ(post(0x0111, 0x10000 | 2002, 0), 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (status(server)["running"] != true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(server)["running"], true);
  EXPECT_TRUE(server.running());

  // A close request from outside: the loop ends, status 0.
  EXPECT_EQ(driver({"post", kTrayClass, "-", "16", "0", "0"}), 0);  // WM_CLOSE
  EXPECT_EQ(server.waitExit(15s), 0) << server.exitReport();
  PortHolder tunnel(udp, true);
  EXPECT_TRUE(tunnel.ok()) << "the tunnel's port is still held";
}

TEST_F(WindowsProgram, ExitCommandEndsProgramAndFreesPort) {
  int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(udp);
  ASSERT_TRUE(server.start(opts));
  ASSERT_EQ(driver({"wait", kTrayClass, "-", "10"}), 0);
  EXPECT_EQ(post(0x0111, 2003, 0), 0);
  EXPECT_EQ(server.waitExit(15s), 0) << server.exitReport();
  PortHolder tunnel(udp, true);
  EXPECT_TRUE(tunnel.ok());
  auto lines = messages(server.readFile("server.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[-]", 0), 0u) << lines.back();
}

// The stand-in browser as candidate 3, %LOCALAPPDATA%\Microsoft\Edge\Application\msedge.exe
// (wine has no Edge in candidates 1, 2, 4 and 5); removed again at the end.
class FakeEdge {
 public:
  FakeEdge() : dir_(winePrefixUserPath("AppData/Local/Microsoft/Edge/Application")) {
    fs::create_directories(dir_);
    fs::copy_file(WindowsProgramHelpers() + "/fake_browser.exe", dir_ + "/msedge.exe",
                  fs::copy_options::overwrite_existing);
    fs::remove(launchesFile());
  }
  ~FakeEdge() {
    std::error_code ec;
    fs::remove_all(winePrefixUserPath("AppData/Local/Microsoft/Edge"), ec);
  }
  static std::string WindowsProgramHelpers() {
    const char* dir = std::getenv("VELORIFT_TEST_WINDOWS_HELPERS");
    return dir ? dir : ".";
  }
  std::string launchesFile() const { return dir_ + "/launches.txt"; }
  // From now on the stand-in ends at once with this status.
  void failWith(int status) const { std::ofstream(dir_ + "/exit_status.txt") << status; }
  // Each start: the process id, then its arguments.
  std::vector<std::vector<std::string>> launches() const {
    std::ifstream in(launchesFile(), std::ios::binary);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> cur;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  bool waitForLaunches(std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (launches().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return launches().size() >= n;
  }

 private:
  std::string dir_;
};

TEST_F(WindowsProgram, ControlWindowOpensInBrowserIsFocusedAndEndsOnExit) {
  FakeEdge edge;
  int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.args = {"-autostart=false"};  // a normal start opens the control window
  opts.config = configWith(udp);
  ASSERT_TRUE(server.start(opts));
  ASSERT_TRUE(edge.waitForLaunches(1, 30s));
  auto first = edge.launches()[0];
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[1], "--app=http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(first[2], "--window-size=540,730");
  // %LOCALAPPDATA%\VeloriftServer\edge_profile (either separator serves).
  std::string profile = first[3];
  for (auto& c : profile) {
    if (c == '/') c = '\\';
  }
  EXPECT_TRUE(std::regex_match(profile, std::regex(R"(--user-data-dir=C:\\users\\[^\\]+\\AppData\\Local\\VeloriftServer\\edge_profile)",
                                                   std::regex::icase)))
      << first[3];
  EXPECT_EQ(first[4], "--no-first-run");
  EXPECT_EQ(first[5], "--no-default-browser-check");
  EXPECT_TRUE(fs::is_directory(winePrefixUserPath("AppData/Local/VeloriftServer/edge_profile")));

  // The open (minimised) window is restored on a click, a double click and
  // the menu's open command; no second browser starts.
  ASSERT_EQ(driver({"wait", "-", kWindowTitle, "20"}), 0);
  for (auto [msg, wParam, lParam] : {std::tuple<uint32_t, uint64_t, int64_t>{1124, 0, 0x0202},
                                     {1124, 0, 0x0203}, {0x0111, 2001, 0}}) {
    ASSERT_EQ(driver({"post", "-", kWindowTitle, "0x0112", "0xF020", "0"}), 0);  // minimise it again
    ASSERT_EQ(post(msg, wParam, lParam), 0);
    EXPECT_EQ(driver({"restored", "-", kWindowTitle, "10"}), 0) << msg << " " << lParam;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(edge.launches().size(), 1u);

  // Once the user has closed it, the next open starts a new one.
  ASSERT_EQ(driver({"post", "-", kWindowTitle, "16", "0", "0"}), 0);  // WM_CLOSE
  ASSERT_EQ(driver({"gone", "-", kWindowTitle, "10"}), 0);
  EXPECT_EQ(post(1124, 0, 0x0202), 0);
  ASSERT_TRUE(edge.waitForLaunches(2, 20s));
  EXPECT_EQ(edge.launches()[1].size(), 6u);
  ASSERT_EQ(driver({"wait", "-", kWindowTitle, "20"}), 0);

  // Exit terminates the browser this program started.
  EXPECT_EQ(post(0x0111, 2003, 0), 0);
  EXPECT_EQ(server.waitExit(15s), 0) << server.exitReport();
  EXPECT_EQ(driver({"gone", "-", kWindowTitle, "10"}), 0);
}

// One copy per user session: a second start finds the first's tray window,
// asks it to open its control window (the first copy starts the browser) and
// ends with status 0 without touching settings or log; a silent second
// start asks for nothing.
TEST_F(WindowsProgram, SecondStartHandsOverToTheFirst) {
  FakeEdge edge;
  ServerProcess first;
  ServerOptions opts;  // silent: no window of its own
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(first.start(opts));

  ServerProcess silent;
  ServerOptions quiet;
  quiet.waitForApi = false;
  ASSERT_TRUE(silent.start(quiet));
  EXPECT_EQ(silent.waitExit(30s), 0);

  ServerProcess second;
  ServerOptions again;
  again.args = {};
  again.waitForApi = false;
  ASSERT_TRUE(second.start(again));
  EXPECT_EQ(second.waitExit(30s), 0);
  ASSERT_TRUE(edge.waitForLaunches(1, 30s));
  std::this_thread::sleep_for(500ms);
  auto launches = edge.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0][1], "--app=http://127.0.0.1:" + std::to_string(first.port()) + "/");
  for (auto* copy : {&silent, &second}) {
    for (const auto& name : {"server.log", "server_config.json"}) EXPECT_FALSE(copy->fileExists(name)) << name;
  }
  std::string log = first.readFile("server.log");
  EXPECT_EQ(log.find("服务端核心引擎已就绪"), log.rfind("服务端核心引擎已就绪")) << log;
  EXPECT_NE(log.find("服务端核心引擎已就绪"), std::string::npos) << log;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(post(0x0111, 2003, 0), 0);
  EXPECT_EQ(first.waitExit(15s), 0) << first.exitReport();
}

// When the control window cannot be shown (the browser ends at once with a
// failure status), the operator is told the page's address: a tray balloon,
// which wine's headless driver cannot show, and the same words in the log.
TEST_F(WindowsProgram, NoControlWindowNamesThePageAddress) {
  FakeEdge edge;
  edge.failWith(1);
  ServerProcess server;
  ServerOptions opts;
  opts.args = {"-autostart=false"};
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(server.start(opts));
  ASSERT_TRUE(edge.waitForLaunches(1, 30s));
  EXPECT_TRUE(server.waitForLog("[!] 无法打开主界面窗口 (the browser ", 15s)) << server.readFile("server.log");
  EXPECT_TRUE(server.waitForLog("请在浏览器中打开控制页面: http://127.0.0.1:" + std::to_string(server.port()) + "/", 1s))
      << server.readFile("server.log");
  EXPECT_TRUE(server.running());
}

// A Winsock error reads as words (FormatMessage's, or Windows' own wording
// where wine has none), not as a bare number.
TEST_F(WindowsProgram, BusyTunnelPortIsExplainedInWords) {
  PortHolder held(0, true);
  ASSERT_TRUE(held.ok());
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(held.port());
  ASSERT_TRUE(server.start(opts));
  std::string log = server.readFile("server.log");
  std::string failed = "[X] 监听加速端口 UDP " + std::to_string(held.port()) + " 失败: ";
  auto at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  std::string why = log.substr(at + failed.size(), log.find('\r', at) - at - failed.size());
  EXPECT_NE(why.find("Only one usage of each socket address"), std::string::npos) << why;
  EXPECT_EQ(why.find("socket error"), std::string::npos) << why;
}

}  // namespace
}  // namespace velorift::test
