#include "control/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity_log/log_manager.h"
#include "control/connection_front.h"
#include "control/page.h"
#include "control/request_body.h"
#include "control/routes.h"
#include "control/wire.h"
#include "desktop/tray.h"
#include "service/service.h"
#include "settings/connection_export.h"
#include "settings/connection_file.h"

namespace velorift {

namespace {

using nlohmann::json;

constexpr int kDefaultPort = 28890;

// httplib's request parsing, routing and answer writing, run on one whole
// request that the connection front has already received: no socket, no
// read timeout, no thread held while a client is slow.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(const std::string& request) : in_(request) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);  // 0 at the end: no more body
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  const std::string& in_;
  size_t pos_ = 0;
};

class ApiServer : public httplib::Server {
 public:
  std::string serve(const std::string& request, bool& close) {
    RequestStream stream(request);
    bool closed = false;
    bool written = process_request(stream, false, closed, nullptr);
    close = closed || !written;
    return std::move(stream.out);
  }
};

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void answerJson(httplib::Response& res, const json& answer) {
  res.status = 200;
  res.set_content(toWire(answer), "application/json");
}

void answerPlain(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "text/plain; charset=utf-8");
}

void answerPage(httplib::Response& res) {
  res.status = 200;
  res.set_content(std::string(uiServerHTML), "text/html; charset=utf-8");
}

// The connection file as a download. It carries the access key: never kept
// in a cache.
void answerConnectionFile(SharedConfig& cfg, const httplib::Request& req, httplib::Response& res) {
  // A browser must not fetch it for another site (a link or form elsewhere
  // that would drop it into Downloads), only for the page itself or the
  // user's own address-bar request.
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = lowerAscii(req.get_header_value("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return answerPlain(res, 403, "Forbidden\n");
  }
  ConnectionFile file;
  if (Error err = connectionFileFor(cfg.Get(), file)) return answerPlain(res, 503, *err + "\n");
  res.status = 200;
  res.set_header("Content-Disposition", std::string("attachment; filename=\"") + kConnectionFileName + "\"");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(encodeConnectionFile(file), "application/json");
}

json failure(const std::string& message) { return json{{"code", 1}, {"message", message}}; }

json handleStatus(SharedConfig& cfg) {
  Config c = cfg.Get();
  TunnelMetrics m = globalTunnel.GetMetrics();
  // "sessions_by_path": active_streams split by the path that carries each
  // session (QUIC, or TLS/TCP for networks that drop UDP).
  return json{{"active_streams", m.active},    {"auto_start", c.AutoStart},   {"bytes_recv", m.recv},
              {"bytes_sent", m.sent},          {"running", globalTunnel.IsRunning()},
              {"server_ip", c.ServerIP},       {"sessions_by_path", {{"quic", m.activeQuic}, {"tcp", m.activeTcp}}},
              {"target_port", c.TargetPort},   {"tunnel_port", c.TunnelPort}};
}

// One row per relaying session. Names follow /api/status: "sent" is towards
// the client, "recv" from it; rates in bytes per second.
json handleSessions() {
  json rows = json::array();
  for (const SessionInfo& s : globalTunnel.Sessions()) {
    rows.push_back(json{{"id", s.id},
                        {"peer", s.peer},
                        {"path", s.path},
                        {"seconds", s.seconds},
                        {"bytes_sent", s.bytesToClient},
                        {"bytes_recv", s.bytesFromClient},
                        {"rate_sent", s.rateToClient},
                        {"rate_recv", s.rateFromClient},
                        {"rtt_ms", s.rttMs},
                        {"loss_percent", s.lossPercent < 0 ? json(nullptr) : json(s.lossPercent)}});
  }
  return json{{"code", 0}, {"sessions", rows}};
}

json handleToggle() {
  toggleServiceBackend();
  bool running = globalTunnel.IsRunning();
  return json{{"code", 0}, {"message", running ? "加速服务已开启" : "加速服务已停止"}, {"running", running}};
}

json handleSetPort(const std::string& body) {
  auto req = readPortRequest(body);
  if (!req) return failure("请求参数解析失败");
  PortChange change = changeTunnelPort(req->port);
  if (!change.ok) return failure(change.message);
  return json{{"code", 0}, {"message", change.message}, {"port", req->port}, {"restarted", change.restarted}};
}

json handleSetAutoStart(const std::string& body) {
  auto req = readAutoStartRequest(body);
  if (!req) return failure("参数解析失败");
  if (Error err = setStartWithWindows(req->autoStart)) return failure(*err);
  return json{{"auto_start", req->autoStart}, {"code", 0}};
}

json handleLogs() {
  json lines = json::array();  // never null, even when empty
  for (auto& line : gLogMgr.GetLines()) lines.push_back(line);
  return json{{"logs", std::move(lines)}};
}

json handleClearLogs() {
  gLogMgr.Clear();
  return json{{"code", 0}};
}

json handleMinimize() {
  ShowTrayBalloon(gTrayHwnd.load(), "Velorift RDP 已最小化",
                  "加速服务正在后台静默守护，双击托盘图标可重新打开主界面。");
  return json{{"code", 0}};
}

json handleExit() {
  // The answer is written when the handler returns; the exit follows later.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exitApp(gTrayHwnd.load());
  }).detach();
  return json{{"code", 0}};
}

class ControlServer {
 public:
  explicit ControlServer(SharedConfig& cfg) : cfg_(cfg) {}

  int port = 0;

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    if (!isRequestAllowed(req.get_header_value("Host"), req.has_header("Origin"), req.get_header_value("Origin"),
                          port)) {
      answerPlain(res, 403, "Forbidden\n");
      return;
    }
    const RouteInfo* r = findRoute(req.path);
    if (r == nullptr) return answerPage(res);
    if (!methodAllowed(*r, req.method)) return answerPlain(res, 405, "Method not allowed\n");
    switch (r->route) {
      case Route::Status: return answerJson(res, handleStatus(cfg_));
      case Route::Sessions: return answerJson(res, handleSessions());
      case Route::Toggle: return answerJson(res, handleToggle());
      case Route::SetPort: return answerJson(res, handleSetPort(req.body));
      case Route::SetAutoStart: return answerJson(res, handleSetAutoStart(req.body));
      case Route::Logs: return answerJson(res, handleLogs());
      case Route::ClearLogs: return answerJson(res, handleClearLogs());
      case Route::Minimize: return answerJson(res, handleMinimize());
      case Route::Exit: return answerJson(res, handleExit());
      case Route::ConnectionFile: return answerConnectionFile(cfg_, req, res);
    }
    answerPage(res);
  }

  // Requests whose method the HTTP parser does not know (e.g. "post") reach
  // no route and have no parsed headers, so their Host cannot be checked:
  // a route that takes only some methods refuses the method, other API paths refuse the
  // request, and every other path gets the page (which changes nothing).
  httplib::Server::HandlerResponse unrouted(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.status != 400) return httplib::Server::HandlerResponse::Unhandled;
    if (!req.path.empty() && !req.headers.empty()) {
      // Parsed, but refused by the parser's body rules (a POST without
      // Content-Length, as curl -X POST sends it): an empty body, checked
      // and answered like any other request.
      res.status = 200;
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string path = req.path.empty() ? req.target.substr(0, req.target.find('?')) : req.path;
    const RouteInfo* r = findRoute(path);
    if (r && !methodAllowed(*r, req.method)) {
      answerPlain(res, 405, "Method not allowed\n");
    } else if (r) {
      answerPlain(res, 403, "Forbidden\n");
    } else {
      answerPage(res);
    }
    return httplib::Server::HandlerResponse::Handled;
  }

 private:
  SharedConfig& cfg_;
};

}  // namespace

bool isRequestAllowed(const std::string& host, bool hasOrigin, const std::string& origin, int port) {
  const std::string p = std::to_string(port);
  std::string h = lowerAscii(host);
  if (h != "127.0.0.1:" + p && h != "localhost:" + p) return false;
  if (!hasOrigin) return true;
  std::string o = lowerAscii(origin);
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

std::pair<int, Error> setupHTTPServer(SharedConfig& cfg) {
  // All three live until the process ends; nothing ever stops the server.
  auto* server = new ApiServer;
  auto* control = new ControlServer(cfg);
  auto route = [control](const httplib::Request& req, httplib::Response& res) { control->dispatch(req, res); };
  const char* any = ".*";
  server->Get(any, route);
  server->Post(any, route);
  server->Put(any, route);
  server->Patch(any, route);
  server->Delete(any, route);
  server->Options(any, route);
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [control](const httplib::Request& req, httplib::Response& res) { return control->unrouted(req, res); }));
  FrontSettings settings;
  server->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(settings.idleTimeout).count());
  auto* front = new ConnectionFront(
      [server](const std::string& request, bool& close) { return server->serve(request, close); }, settings);

  auto [port, err] = front->listen(kDefaultPort);
  if (err) std::tie(port, err) = front->listen(0);
  if (err) return {0, err};
  control->port = port;
  front->start();
  return {port, std::nullopt};
}

}  // namespace velorift
