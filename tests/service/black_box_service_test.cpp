// The program as the operator runs it: command line, start-up order, toggle,
// exit. Each test runs its own copy in a temporary folder.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_harness.h"

namespace velorift::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string configWith(int tunnelPort, int targetPort = 3389, const std::string& ip = "198.51.100.7") {
  return json{{"auth_key", "test-key"}, {"server_ip", ip}, {"tunnel_port", tunnelPort},
              {"target_port", targetPort}, {"auto_start", false}}
      .dump(2);
}

// Strips the "[hh:mm:ss] " stamp and the line end.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (auto line : splitLines(log)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > 11 ? line.substr(11) : line);
  }
  return out;
}

TEST(CommandLineBlackBox, ErrorsAndHelpTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{"-x"}, 2}, {{"-autostart=maybe"}, 2}, {{"--bad=1", "-autostart"}, 2}, {{"-h"}, 0},
                        {{"--help"}, 0}};
  for (const auto& c : cases) {
    ServerProcess server;
    ServerOptions opts;
    opts.args = c.args;
    opts.waitForApi = false;
    ASSERT_TRUE(server.start(opts));
    EXPECT_EQ(server.waitExit(10s), c.status) << c.args[0];
    std::string err = server.stderrText();
    EXPECT_NE(err.find("-autostart"), std::string::npos) << err;
    EXPECT_NE(err.find("静默后台启动"), std::string::npos) << err;
    EXPECT_FALSE(server.fileExists("server_config.json")) << c.args[0];
    EXPECT_FALSE(server.fileExists("server.log")) << c.args[0];
  }
}

TEST(StartUp, SilentStartWritesLinesInOrderAndShowsBalloon) {
  int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.rdpPort = 3395;
  opts.config = configWith(udp, 4000);  // a stored target port that differs from the detected one
  ASSERT_TRUE(server.start(opts)) << server.stderrText();

  auto lines = messages(server.readFile("server.log"));
  std::vector<std::string> expected = {
      "Velorift RDP 服务端核心引擎已就绪",
      "[*] 自动识别系统真实远程桌面端口: 4000",  // as loaded

      "[*] 自动识别服务器公网 IP: 198.51.100.7",
      "[*] 本机远程桌面端口: 3395 (已自动识别锁定)",
      "[*] 本机公网 IP: 198.51.100.7",
      "正在启动 QUIC 加速通道 (监听 UDP " + std::to_string(udp) + ")...",
  };
  ASSERT_GE(lines.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(lines.back(), "[OK] 加速服务已就绪: UDP " + std::to_string(udp) + " -> 本机 127.0.0.1:3395");

  auto saved = json::parse(server.readFile("server_config.json"));
  EXPECT_EQ(saved["target_port"], 3395);
  EXPECT_EQ(saved["tunnel_port"], udp);

  // The balloon is shown after the start attempt, on standard error here.
  EXPECT_TRUE(server.waitForLog("[OK]", 1s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.stderrText().find("Velorift 服务端已在后台启动") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(server.stderrText().find("Velorift 服务端已在后台启动: RDP 加速服务已自动开启守护。"), std::string::npos);
}

TEST(StartUp, SilentSpellings) {
  // Each of these starts silently: no browser, a balloon instead.
  const std::vector<std::vector<std::string>> silent = {
      {"-autostart"}, {"--autostart"}, {"-autostart=true"}, {"x", "-autostart"}, {"--", "-autostart"}};
  for (const auto& args : silent) {
    ServerProcess server;
    ServerOptions opts;
    opts.args = args;
    opts.config = configWith(support::freeTunnelPort());
    ASSERT_TRUE(server.start(opts));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.stderrText().find("已在后台启动") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(server.stderrText().find("已在后台启动"), std::string::npos) << args.back();
  }
}

TEST(StartUp, BusyTunnelPortIsLoggedAndProgramKeepsRunning) {
  PortHolder held(0, true);
  ASSERT_TRUE(held.ok());
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(held.port());
  ASSERT_TRUE(server.start(opts));
  std::string log = server.readFile("server.log");
  EXPECT_NE(log.find("[X] 监听加速端口 UDP " + std::to_string(held.port()) + " 失败: "), std::string::npos) << log;
  auto status = json::parse(server.get("/api/status")->body);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(server.running());
}

// A fake browser that records its arguments and then runs `then`: by default
// it stays up like a window.
std::string makeFakeBrowser(const std::string& dir, const std::string& then = "exec sleep 60") {
  std::string bin = dir + "/fakebin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/microsoft-edge") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << dir
                                         << "/browser_args.txt\"\necho $$ > \"" << dir
                                         << "/browser_pid.txt\"\n" << then << "\n";
  std::filesystem::permissions(bin + "/microsoft-edge", std::filesystem::perms::owner_all);
  return bin;
}

// The program's own lines on standard error (a fake browser may add others).
std::vector<std::string> ownStderrLines(ServerProcess& server) {
  std::vector<std::string> own;
  for (auto& line : splitLines(server.stderrText()))
    if (line.rfind("velorift-server: ", 0) == 0) own.push_back(line);
  return own;
}

// Where no window can be shown, the operator learns from one line on
// standard error where the page is, which UDP port the tunnel holds and
// where the key lives (never the key), and the browser's sandbox is left as
// it is.
TEST(NoWindow, OneLineTellsWhereThePageIs) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string browserThen;  // the fake browser's behaviour after recording
    bool browserStarted;
    std::string why;
    bool tunnelPortTaken;
  };
  const Case cases[] = {
      {"no display", {}, "exec sleep 60", false, "(no display: neither DISPLAY nor WAYLAND_DISPLAY is set)", false},
      {"empty DISPLAY", {"DISPLAY="}, "exec sleep 60", false, "(no display: ", false},
      {"browser refuses at once", {"DISPLAY=:97"},
       "echo 'Running as root without --no-sandbox is not supported.' >&2; exit 1", true,
       "(the browser " + std::string("BIN") + "/microsoft-edge ended with exit status 1)", false},
      {"no display, tunnel port taken", {}, "exec sleep 60", false, "(no display: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PortHolder held(0, true);
    ASSERT_TRUE(held.ok());
    const int tunnelPort = tc.tunnelPortTaken ? held.port() : support::freeTunnelPort();
    ServerProcess server;
    ServerOptions opts;
    opts.args = {"-autostart=false"};
    opts.config = configWith(tunnelPort);
    opts.extraPath = makeFakeBrowser(server.dir(), tc.browserThen);
    opts.env = tc.env;
    ASSERT_TRUE(server.start(opts));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ownStderrLines(server).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    auto lines = ownStderrLines(server);
    ASSERT_EQ(lines.size(), 1u) << server.stderrText();
    const std::string& line = lines[0];
    std::string why = tc.why;
    if (auto at = why.find("BIN"); at != std::string::npos) why.replace(at, 3, opts.extraPath);
    EXPECT_NE(line.find("no control window can be shown " + why), std::string::npos) << line;
    EXPECT_NE(line.find("the control page is at http://127.0.0.1:" + std::to_string(server.port()) + "/"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(tc.tunnelPortTaken ? "the tunnel is not running (UDP " + std::to_string(tunnelPort)
                                           : "the tunnel holds UDP " + std::to_string(tunnelPort)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("the access key is in " + server.path("server_config.json")), std::string::npos) << line;
    EXPECT_EQ(line.find("test-key"), std::string::npos) << line;
    // The log says it too (a program without a console adds a balloon).
    EXPECT_TRUE(server.waitForLog("[!] 无法打开主界面窗口 " + why, 5s)) << server.readFile("server.log");
    EXPECT_TRUE(server.waitForLog("请在浏览器中打开控制页面: http://127.0.0.1:" + std::to_string(server.port()) + "/", 1s));
    EXPECT_EQ(server.fileExists("browser_args.txt"), tc.browserStarted);
    if (tc.browserStarted) {
      auto args = splitLines(server.readFile("browser_args.txt"));
      EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), 0);
    }
    EXPECT_TRUE(server.running());
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(5s), 0);
    EXPECT_EQ(ownStderrLines(server).size(), 1u) << server.stderrText();  // and nothing at exit
  }
}

bool processAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  auto close = s.rfind(')');
  return !s.empty() && close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

int waitForBrowserPid(ServerProcess& server) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string pid = server.readFile("browser_pid.txt");
    if (!pid.empty() && server.readFile("browser_args.txt").size() > 0) return std::stoi(pid);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

struct ExitWay {
  const char* name;
  bool viaApi;
  const char* display;  // the desktop the window opens on
};

class ExitWithBrowser : public ::testing::TestWithParam<ExitWay> {};

TEST_P(ExitWithBrowser, OpensControlWindowThenEndsItOnExit) {
  ServerProcess server;
  ServerOptions opts;
  opts.args = {"-autostart=false"};
  opts.config = configWith(support::freeTunnelPort());
  opts.extraPath = makeFakeBrowser(server.dir());
  opts.env = {GetParam().display};
  ASSERT_TRUE(server.start(opts));
  int browserPid = waitForBrowserPid(server);
  ASSERT_GT(browserPid, 0);
  auto args = splitLines(server.readFile("browser_args.txt"));
  std::vector<std::string> expected = {
      "--app=http://127.0.0.1:" + std::to_string(server.port()) + "/", "--window-size=540,730",
      "--user-data-dir=" + server.path("home/.local/share/VeloriftServer/edge_profile"), "--no-first-run",
      "--no-default-browser-check"};
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(std::filesystem::is_directory(server.path("home/.local/share/VeloriftServer/edge_profile")));
  EXPECT_TRUE(processAlive(browserPid));

  if (GetParam().viaApi) {
    auto reply = server.post("/api/exit");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{\"code\":0}\n");
  } else {
    server.signal(SIGTERM);
  }
  EXPECT_EQ(server.waitExit(5s), 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (processAlive(browserPid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(processAlive(browserPid));
  // The tunnel was stopped on the way out; exit itself writes nothing more.
  auto lines = messages(server.readFile("server.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[-]", 0), 0u) << lines.back();
  // A window was shown and then ended by exit: nothing to tell the operator.
  EXPECT_EQ(ownStderrLines(server), std::vector<std::string>{}) << server.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithBrowser,
                         ::testing::Values(ExitWay{"api", true, "DISPLAY=:97"},
                                           ExitWay{"sigterm", false, "WAYLAND_DISPLAY=wayland-97"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Exit, WhileStoppedWritesNoTunnelLine) {
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(server.start(opts));
  ASSERT_TRUE(server.post("/api/toggle"));
  std::string before = server.readFile("server.log");
  server.signal(SIGINT);
  EXPECT_EQ(server.waitExit(5s), 0);
  EXPECT_EQ(server.readFile("server.log"), before);
}

TEST(Toggle, ConcurrentTogglesAlternateAndNeverStartTwice) {
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(server.start(opts));
  constexpr int kToggles = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kToggles);
  for (int i = 0; i < kToggles; ++i) {
    threads.emplace_back([&, i] {
      auto r = server.post("/api/toggle");
      if (r) bodies[i] = r->body;
    });
  }
  for (auto& t : threads) t.join();
  int stops = 0;
  for (auto& b : bodies) {
    auto j = json::parse(b);
    EXPECT_EQ(j["code"], 0);
    if (j["running"] == false) ++stops;
  }
  // Started at start-up; an even number of toggles leaves it running.
  EXPECT_EQ(json::parse(server.get("/api/status")->body)["running"], true);
  std::string log = server.readFile("server.log");
  // Every start succeeded (no "[X]": never a second start on a bound port) and
  // stops and starts alternate.
  EXPECT_EQ(log.find("[X]"), std::string::npos) << log;
  int started = 0, stopped = 0;
  bool running = true;
  for (auto& m : messages(log)) {
    if (m.rfind("[OK] 加速服务已就绪", 0) == 0) {
      ++started;
      EXPECT_FALSE(running && started > 1) << log;
      running = true;
    } else if (m == "[OK] 加速服务已停止") {
      ++stopped;
      EXPECT_TRUE(running) << log;
      running = false;
    }
  }
  EXPECT_EQ(started, 1 + kToggles / 2);
  EXPECT_EQ(stopped, kToggles / 2);
}

// -export-connection FILE writes the connection file from the settings as a
// start loads them, and starts nothing: no tunnel, no log, no page.
TEST(ExportConnection, WritesTheFileAndStartsNothing) {
  const int udp = support::freeTunnelPort();
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(udp);
  opts.args = {"-export-connection", "office.velorift"};
  opts.waitForApi = false;
  ASSERT_TRUE(server.start(opts));
  ASSERT_EQ(server.waitExit(30s), 0) << server.stderrText();

  const std::string text = server.readFile("office.velorift");
  EXPECT_EQ(json::parse(text), (json{{"version", 1}, {"host", "198.51.100.7"}, {"port", udp}, {"key", "test-key"}}))
      << text;
  if (!server.windowsProgram()) {
    EXPECT_EQ(fs::status(server.path("office.velorift")).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string out = server.stdoutText();
  EXPECT_NE(out.find("office.velorift"), std::string::npos) << out;
  EXPECT_NE(out.find("198.51.100.7"), std::string::npos) << out;
  EXPECT_EQ(out.find("test-key"), std::string::npos) << "the key is never shown";
  EXPECT_EQ(server.stderrText(), "");
  EXPECT_FALSE(server.fileExists("server.log"));
  EXPECT_TRUE(PortHolder(udp, true).ok()) << "the tunnel port was never bound";
  // The settings were loaded as at a start (and kept their key).
  EXPECT_EQ(json::parse(server.readFile("server_config.json"))["auth_key"], "test-key");
}

TEST(ExportConnection, UnwritablePathFailsWithTheReason) {
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(support::freeTunnelPort());
  opts.args = {"--export-connection=no-such-folder/office.velorift"};
  opts.waitForApi = false;
  ASSERT_TRUE(server.start(opts));
  EXPECT_EQ(server.waitExit(30s), 1);
  const std::string err = server.stderrText();
  EXPECT_EQ(err.rfind("导出连接文件失败: ", 0), 0u) << err;
  EXPECT_NE(err.find("no-such-folder"), std::string::npos) << err;
  EXPECT_EQ(err.find("test-key"), std::string::npos);
  EXPECT_FALSE(server.fileExists("server.log"));
}

}  // namespace
}  // namespace velorift::test

namespace velorift::test {
namespace {

// One copy per user: a second start (from any folder) hands over to the
// first, which opens its control window, and ends with status 0 before it
// touches settings or log; a silent second start asks for nothing; once the
// first has ended, even killed, the next start runs.
TEST(OneCopyPerUser, SecondStartHandsOverAndEnds) {
  ServerProcess first;
  ServerOptions opts;  // silent: no window of its own
  opts.config = configWith(support::freeTunnelPort());
  opts.extraPath = makeFakeBrowser(first.dir());
  opts.env = {"DISPLAY=:97"};
  ASSERT_TRUE(first.start(opts)) << first.stderrText();

  {
    ServerProcess silent;
    ServerOptions again;
    again.home = first.home();
    again.waitForApi = false;
    ASSERT_TRUE(silent.start(again));
    EXPECT_EQ(silent.waitExit(10s), 0);
    EXPECT_NE(silent.stderrText().find("already running for this user"), std::string::npos) << silent.stderrText();
  }

  ServerProcess second;
  ServerOptions again;
  again.args = {};
  again.home = first.home();
  again.waitForApi = false;
  ASSERT_TRUE(second.start(again));
  EXPECT_EQ(second.waitExit(10s), 0);
  EXPECT_NE(second.stderrText().find("velorift-server: already running for this user (process " +
                                     std::to_string(first.pid()) + "); asked it to open its control window "
                                     "(the control page is at http://127.0.0.1:" + std::to_string(first.port()) + "/)"),
            std::string::npos)
      << second.stderrText();
  // The first copy opened its window, once (the silent start asked nothing).
  ASSERT_GT(waitForBrowserPid(first), 0);
  EXPECT_EQ(splitLines(first.readFile("browser_args.txt"))[0],
            "--app=http://127.0.0.1:" + std::to_string(first.port()) + "/");
  // Neither later copy wrote settings or a log of its own, nor into the first's.
  for (const auto& name : {"server.log", "server_config.json"}) EXPECT_FALSE(second.fileExists(name)) << name;
  auto lines = messages(first.readFile("server.log"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Velorift RDP 服务端核心引擎已就绪"), 1);
  EXPECT_TRUE(first.running());

  // The claim ends with the process, however it ends.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(5s));
  ServerProcess next;
  ServerOptions fresh;
  fresh.config = configWith(support::freeTunnelPort());
  fresh.home = first.home();
  ASSERT_TRUE(next.start(fresh)) << next.stderrText();
  next.signal(SIGTERM);
  EXPECT_EQ(next.waitExit(5s), 0);
}

}  // namespace
}  // namespace velorift::test
