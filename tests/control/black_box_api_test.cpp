// The control API of the real program over HTTP: routes, wire form, port
// change, start with Windows, logs, exit, and refusal of other sites.
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_harness.h"

namespace velorift::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string configWith(int tunnelPort) {
  return json{{"auth_key", "test-key"}, {"server_ip", "198.51.100.7"}, {"tunnel_port", tunnelPort},
              {"target_port", 3389}, {"auto_start", false}}
      .dump(2);
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnelPort = support::freeTunnelPort();
    ServerOptions opts;
    opts.rdpPort = 3390;
    opts.config = configWith(tunnelPort);
    ASSERT_TRUE(server.start(opts)) << server.stderrText();
  }
  json status() { return json::parse(server.get("/api/status")->body); }
  json savedConfig() { return json::parse(server.readFile("server_config.json")); }

  ServerProcess server;
  int tunnelPort = 0;
};

TEST_F(ApiTest, StatusWireFormByteForByte) {
  auto r = server.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, "{\"active_streams\":0,\"auto_start\":false,\"bytes_recv\":0,\"bytes_sent\":0,\"running\":true,"
                     "\"server_ip\":\"198.51.100.7\",\"sessions_by_path\":{\"quic\":0,\"tcp\":0},\"target_port\":3390,\"tunnel_port\":" +
                         std::to_string(tunnelPort) + "}\n");
}

TEST_F(ApiTest, LogsEscapeArrowsAndClearKeepsFile) {
  auto r = server.get("/api/logs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("{\"logs\":[\"[", 0), 0u);
  EXPECT_NE(r->body.find("-\\u003e 本机 127.0.0.1:3390"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find('>'), std::string::npos);
  EXPECT_EQ(r->body.back(), '\n');

  EXPECT_EQ(server.post("/api/clear_logs")->body, "{\"code\":0}\n");
  EXPECT_EQ(server.get("/api/logs")->body, "{\"logs\":[]}\n");
  EXPECT_NE(server.readFile("server.log").find("[OK] 加速服务已就绪"), std::string::npos);
}

TEST_F(ApiTest, PageAtEveryOtherPathAndMethod) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/"},           {"GET", "/index.html"}, {"GET", "/favicon.ico"}, {"GET", "/api/nope"},
      {"GET", "/api/status/"}, {"POST", "/"},          {"DELETE", "/x"},        {"PATCH", "/api/toggle/"},
      {"FOO", "/anything"},
  };
  for (auto& [method, path] : cases) {
    auto r = httpRequest(server.port(), method, path);
    ASSERT_TRUE(r) << method << " " << path;
    EXPECT_EQ(r->status, 200) << method << " " << path;
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8") << method << " " << path;
    EXPECT_NE(r->body.find("<title>Velorift RDP - 加速服务端</title>"), std::string::npos) << path;
  }
  // A query string is not part of the path.
  auto q = server.get("/api/status?x=1");
  EXPECT_EQ(q->header("content-type"), "application/json");
}

TEST_F(ApiTest, SetPortRefusesOtherMethods) {
  for (const char* method : {"GET", "PUT", "post", "DELETE"}) {
    auto r = httpRequest(server.port(), method, "/api/set_port", "{\"port\":1234}");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->body, "Method not allowed\n");
  }
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
  // Other API paths answer any method.
  EXPECT_EQ(httpRequest(server.port(), "PUT", "/api/status")->header("content-type"), "application/json");
}

TEST_F(ApiTest, SetPortBodyAndRangeErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"port\":0}", "端口范围必须在 1 ~ 65535 之间"},
      {"{\"port\":-1}", "端口范围必须在 1 ~ 65535 之间"},
      {"{\"port\":65536}", "端口范围必须在 1 ~ 65535 之间"},
      {"{}", "端口范围必须在 1 ~ 65535 之间"},
      {"", "请求参数解析失败"},
      {"{\"port\":\"443\"}", "请求参数解析失败"},
      {"{\"port\":443.5}", "请求参数解析失败"},
  };
  for (auto& [body, message] : cases) {
    auto r = server.post("/api/set_port", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, json({{"code", 1}, {"message", message}}).dump() + "\n") << body;
  }
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
}

TEST_F(ApiTest, SetPortUnchangedWritesNothing) {
  std::string cfgBefore = server.readFile("server_config.json");
  std::string logBefore = server.readFile("server.log");
  auto r = server.post("/api/set_port", "{\"port\":" + std::to_string(tunnelPort) + "}");
  EXPECT_EQ(r->body, "{\"code\":0,\"message\":\"端口未改变\",\"port\":" + std::to_string(tunnelPort) +
                         ",\"restarted\":false}\n");
  EXPECT_EQ(server.readFile("server_config.json"), cfgBefore);
  EXPECT_EQ(server.readFile("server.log"), logBefore);
}

TEST_F(ApiTest, SetPortWhileRunningRestartsOnNewPort) {
  int newPort = support::freeTunnelPort();
  auto r = server.post("/api/set_port", "{\"PORT\":" + std::to_string(newPort) + "}");
  EXPECT_EQ(r->body,
            "{\"code\":0,\"message\":\"success\",\"port\":" + std::to_string(newPort) + ",\"restarted\":true}\n");
  EXPECT_EQ(status()["tunnel_port"], newPort);
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(savedConfig()["tunnel_port"], newPort);
  std::string log = server.readFile("server.log");
  auto switching = log.find("[*] 正在平滑切换隧道端口至 UDP " + std::to_string(newPort) + "...");
  auto done = log.find("[OK] 加速通道已成功切换至新端口: UDP " + std::to_string(newPort) + " -> 127.0.0.1:3390");
  ASSERT_NE(switching, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  // Between them: the tunnel's own stop and start lines.
  std::string between = log.substr(switching, done - switching);
  EXPECT_NE(between.find("] [-]"), std::string::npos) << between;
  EXPECT_NE(between.find("] [+]"), std::string::npos) << between;
  // The old port is free again.
  PortHolder old(tunnelPort, true);
  EXPECT_TRUE(old.ok());
}

TEST_F(ApiTest, SetPortWhileStoppedOnlyStores) {
  ASSERT_EQ(json::parse(server.post("/api/toggle")->body)["running"], false);
  int newPort = support::freeTunnelPort();
  auto r = server.post("/api/set_port", "{\"port\":" + std::to_string(newPort) + "}");
  EXPECT_EQ(r->body,
            "{\"code\":0,\"message\":\"success\",\"port\":" + std::to_string(newPort) + ",\"restarted\":false}\n");
  EXPECT_EQ(savedConfig()["tunnel_port"], newPort);
  EXPECT_EQ(status()["running"], false);
  EXPECT_NE(server.readFile("server.log").find("[+] 隧道监听端口已更新为 UDP " + std::to_string(newPort)),
            std::string::npos);
}

TEST_F(ApiTest, SetPortToHeldPortRollsBack) {
  PortHolder held(0, true);
  ASSERT_TRUE(held.ok());
  auto r = server.post("/api/set_port", "{\"port\":" + std::to_string(held.port()) + "}");
  auto j = json::parse(r->body);
  EXPECT_EQ(j["code"], 1);
  EXPECT_FALSE(j.contains("port"));
  std::string msg = j["message"];
  std::string prefix = "绑定端口 UDP " + std::to_string(held.port()) + " 失败: ";
  std::string suffix = " (已回滚至 " + std::to_string(tunnelPort) + ")";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  ASSERT_GT(msg.size(), prefix.size() + suffix.size());
  EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix);
  std::string reason = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
  EXPECT_NE(server.readFile("server.log").find("[X] 绑定新端口 UDP " + std::to_string(held.port()) + " 失败: " +
                                                 reason + "，已回滚至原端口 " + std::to_string(tunnelPort)),
            std::string::npos);
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(savedConfig()["tunnel_port"], tunnelPort);
  PortHolder old(tunnelPort, true);
  EXPECT_FALSE(old.ok());  // the tunnel is back on it
}

TEST_F(ApiTest, AutoStartWritesEntryAndSettings) {
  auto on = server.post("/api/set_autostart", "{\"auto_start\":true}");
  EXPECT_EQ(on->body, "{\"auto_start\":true,\"code\":0}\n");
  EXPECT_EQ(status()["auto_start"], true);
  EXPECT_EQ(savedConfig()["auto_start"], true);
  EXPECT_TRUE(std::filesystem::exists(server.startupEntryFile())) << server.startupEntryFile();
  EXPECT_NE(server.readFile("server.log").find("[+] 已设置 Windows 开机自动启动并在后台静默守护"), std::string::npos);

  for (const char* off : {"{}", "null"}) {
    ASSERT_TRUE(server.post("/api/set_autostart", "{\"auto_start\":true}"));
    EXPECT_EQ(server.post("/api/set_autostart", off)->body, "{\"auto_start\":false,\"code\":0}\n") << off;
    EXPECT_EQ(savedConfig()["auto_start"], false);
    EXPECT_FALSE(std::filesystem::exists(server.startupEntryFile()));
  }
  EXPECT_NE(server.readFile("server.log").find("[-] 已取消 Windows 开机自动启动"), std::string::npos);
  EXPECT_EQ(server.post("/api/set_autostart", "{\"auto_start\":1}")->body,
            "{\"code\":1,\"message\":\"参数解析失败\"}\n");
}

TEST_F(ApiTest, MinimizeShowsBalloon) {
  EXPECT_EQ(server.post("/api/minimize")->body, "{\"code\":0}\n");
  // The Windows program shows it in the notification area (the wine tests
  // look at it on a screen); the Linux stand-in writes it to stderr.
  if (!server.balloonsOnStderr()) return;
  EXPECT_NE(server.stderrText().find("Velorift RDP 已最小化: 加速服务正在后台静默守护，双击托盘图标可重新打开主界面。"),
            std::string::npos);
}

TEST_F(ApiTest, ExitAnswersFirstThenEndsAfterAboutThreeHundredMs) {
  auto sent = std::chrono::steady_clock::now();
  auto r = server.post("/api/exit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":0}\n");
  auto exitStatus = server.waitExit(5s);
  auto elapsed = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(exitStatus, 0);
  EXPECT_GE(elapsed, 250ms);
  // The tunnel port is released.
  PortHolder tunnel(tunnelPort, true);
  EXPECT_TRUE(tunnel.ok());
}

TEST_F(ApiTest, OtherSitesAreRefused) {
  const std::string p = std::to_string(server.port());
  struct Case {
    std::vector<std::string> headers;
    bool withHost;
    int status;
  };
  const Case cases[] = {
      {{"Host: evil.example:" + p}, false, 403},                           // DNS rebinding
      {{"Host: 127.0.0.1:1"}, false, 403},
      {{"Host: 127.0.0.1"}, false, 403},
      {{}, false, 403},                                                    // no Host at all
      {{"Origin: http://evil.example"}, true, 403},                        // cross-site
      {{"Origin: null"}, true, 403},
      {{"Origin: http://127.0.0.1:" + p}, true, 200},                      // the page itself
      {{"Origin: http://localhost:" + p}, true, 200},
      {{"Host: localhost:" + p, "Origin: http://localhost:" + p}, false, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/toggle", "/api/exit", "/"}) {
      std::string method = "POST";
      if (c.status == 200 && std::string(path) != "/") continue;  // don't actually toggle or exit
      auto r = httpRequest(server.port(), method, path, "", c.headers, c.withHost);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers[0]);
    }
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(status()["running"], true);
  // A refused port change changes nothing.
  auto r = httpRequest(server.port(), "POST", "/api/set_port", "{\"port\":1234}", {"Origin: http://evil.example"});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
}

// The page's download of the connection file: the same file the command
// line writes, as an attachment never kept in a cache, for the page alone.
TEST_F(ApiTest, ConnectionFileDownload) {
  auto r = server.get("/api/connection_file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("content-disposition"), "attachment; filename=\"velorift-connection.velorift\"");
  EXPECT_EQ(r->header("cache-control"), "no-store");
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->body, "{\n  \"version\": 1,\n  \"host\": \"198.51.100.7\",\n  \"port\": " + std::to_string(tunnelPort) +
                         ",\n  \"key\": \"test-key\"\n}\n");

  // A port change shows in the next download.
  ASSERT_EQ(json::parse(server.post("/api/set_port", "{\"port\":" + std::to_string(support::freeTunnelPort()) + "}")->body)["code"],
            0);
  EXPECT_EQ(json::parse(server.get("/api/connection_file")->body)["port"], status()["tunnel_port"]);

  const std::string p = std::to_string(server.port());
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    bool withHost;
    int status;
  };
  const Case cases[] = {
      {"POST", {}, true, 405},
      {"DELETE", {}, true, 405},
      {"post", {}, true, 405},  // a method the parser does not know: not GET either
      {"GET", {"Origin: http://evil.example"}, true, 403},
      {"GET", {"Host: evil.example:" + p}, false, 403},
      {"GET", {"Origin: http://127.0.0.1:" + p}, true, 200},
      // What a browser says about who asked: only the page itself, or the
      // user's own address bar.
      {"GET", {"Sec-Fetch-Site: same-origin"}, true, 200},
      {"GET", {"Sec-Fetch-Site: none"}, true, 200},
      {"GET", {"Sec-Fetch-Site: cross-site"}, true, 403},
      {"GET", {"Sec-Fetch-Site: same-site"}, true, 403},
  };
  for (const auto& c : cases) {
    auto res = httpRequest(server.port(), c.method, "/api/connection_file", "", c.headers, c.withHost);
    ASSERT_TRUE(res) << c.method;
    EXPECT_EQ(res->status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status != 200) {
      EXPECT_EQ(res->body.find("test-key"), std::string::npos);
    }
  }
}

TEST_F(ApiTest, PostWithoutContentLengthIsAnswered) {
  // curl -X POST sends neither a body nor Content-Length.
  const std::string p = std::to_string(server.port());
  auto r = httpRaw(server.port(), "POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":0,\"message\":\"加速服务已停止\",\"running\":false}\n");
  auto refused = httpRaw(server.port(), "POST /api/toggle HTTP/1.1\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(status()["running"], false);
}

// What any local process can do to the API's connections: hold many idle or
// half-sent ones, announce bodies it never sends, or send huge ones.
class ApiConnectionsTest : public ApiTest {
 protected:
  std::string head(const std::string& requestLine, const std::string& extra = "") {
    return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + extra + "\r\n";
  }
};

TEST_F(ApiConnectionsTest, OversizedBodyRefusedFromItsHead) {
  long rssBefore = procStatusValue(server.pid(), "VmRSS");
  RawConnection c(server.port());
  ASSERT_TRUE(c.ok());
  // 20 MB announced; only the head and a first slice are sent, so only a
  // reply from the head alone can arrive.
  ASSERT_TRUE(c.send(head("POST /api/set_port HTTP/1.1", "Content-Length: 20971520\r\n") + "{\"port\":" +
                     std::string(60000, ' ')));
  auto r = c.readReply(5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(r->body, "Payload Too Large\n");
  EXPECT_TRUE(c.closedByServer(5000));
  // A body that is sent in full anyway is read and dropped, never kept.
  std::string big(20 * 1024 * 1024, ' ');
  auto whole = httpRequest(server.port(), "POST", "/api/set_port", "{\"port\":1}" + big);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 413);
  EXPECT_LT(procStatusValue(server.pid(), "VmRSS") - rssBefore, 8 * 1024) << "KiB";
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
  // A small body still works.
  EXPECT_EQ(json::parse(server.post("/api/set_port", "{\"port\":" + std::to_string(tunnelPort) + "}")->body)["code"],
            0);
}

TEST_F(ApiConnectionsTest, FramingErrorsAnsweredPlainly) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Content-Length: 12x\r\n", 400},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", 411},
  };
  for (const auto& [extra, code] : cases) {
    auto r = httpRaw(server.port(), head("POST /api/set_port HTTP/1.1", extra), 5000);
    ASSERT_TRUE(r) << extra;
    EXPECT_EQ(r->status, code) << extra;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  }
  auto longHead = httpRaw(server.port(), head("GET /api/status HTTP/1.1", "X-Pad: " + std::string(20000, 'a') + "\r\n"),
                          5000);
  ASSERT_TRUE(longHead);
  EXPECT_EQ(longHead->status, 431);
}

TEST_F(ApiConnectionsTest, PostWithoutContentLengthIsAnsweredAtOnce) {
  // Well before the HTTP library's 5 s read timeout, which used to end the
  // wait for a body nobody announced.
  for (const char* path : {"/api/clear_logs", "/api/set_autostart"}) {
    auto r = httpRaw(server.port(), head(std::string("POST ") + path + " HTTP/1.1", "Connection: close\r\n"), 4000);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  auto r = httpRaw(server.port(), head("POST /api/set_port HTTP/1.1", "Connection: close\r\n"), 4000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":1,\"message\":\"请求参数解析失败\"}\n");  // an empty body
}

TEST_F(ApiConnectionsTest, UndeliveredBodyHoldsNoThreadAndTimesOut) {
  RawConnection stalled(server.port());
  ASSERT_TRUE(stalled.send(head("POST /api/set_port HTTP/1.1", "Content-Length: 12\r\n") + "{\"po"));
  // Meanwhile the page's polls are answered.
  EXPECT_EQ(server.get("/api/status")->status, 200);
  EXPECT_EQ(server.get("/api/logs")->status, 200);
  auto r = stalled.readReply(15000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(stalled.closedByServer(5000));
  EXPECT_EQ(status()["tunnel_port"], tunnelPort);
}

TEST_F(ApiConnectionsTest, PollsAnsweredWhileManyConnectionsAreHeld) {
  long threadsBefore = procStatusValue(server.pid(), "Threads");
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->ok()) << i;
    // Every third one starts a request and stops halfway.
    if (i % 3 == 0) held.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.");
  }
  for (int i = 0; i < 5; ++i) {
    auto s = server.get("/api/status");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
    auto l = server.get("/api/logs");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, 200);
  }
  // No thread per connection: the count does not follow the connections.
  EXPECT_LT(procStatusValue(server.pid(), "Threads"), threadsBefore + 8);
  // Past the cap the oldest held connections were closed; the newest remain.
  int closed = 0;
  for (auto& c : held) closed += c->closedByServer(0) ? 1 : 0;
  EXPECT_GT(closed, 0);
  EXPECT_FALSE(held.back()->closedByServer(0));
}

TEST_F(ApiConnectionsTest, KeepAliveAndPipelinedRequests) {
  RawConnection c(server.port());
  std::string get = head("GET /api/status HTTP/1.1");
  ASSERT_TRUE(c.send(get + get));  // two requests in one write
  for (int i = 0; i < 2; ++i) {
    auto r = c.readReply(5000);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
  ASSERT_TRUE(c.send(head("GET /api/logs HTTP/1.1")));
  auto r = c.readReply(5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("{\"logs\":", 0), 0u);
  // An idle keep-alive connection is closed after a few seconds.
  EXPECT_TRUE(c.closedByServer(15000));
}

TEST_F(ApiConnectionsTest, ExpectContinueGetsItsInterimAnswer) {
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(head("POST /api/set_autostart HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 19\r\n")));
  // The client holds its body back until the interim answer arrives.
  EXPECT_EQ(c.readUntil("\r\n\r\n", 5000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("{\"auto_start\":true}"));
  auto r = c.readReply(5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"auto_start\":true,\"code\":0}\n");
}

TEST(ApiPort, FallsBackToSystemPortWhenDefaultTaken) {
  // Either this test or another program holds 28890; the server must then
  // listen elsewhere. Servers of tests running in parallel take 28890 for a
  // moment and let it go, so keep trying to hold it ourselves for a while.
  std::optional<PortHolder> holder;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (holder.emplace(28890, false); !holder->ok() && std::chrono::steady_clock::now() < until;
       holder.emplace(28890, false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // When the holder still fails, a long-lived program listens there, which serves as well.
  ServerProcess server;
  ServerOptions opts;
  opts.config = configWith(support::freeTunnelPort());
  ASSERT_TRUE(server.start(opts));
  EXPECT_NE(server.port(), 28890);
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.get("/api/status")->status, 200);
}

}  // namespace
}  // namespace velorift::test
