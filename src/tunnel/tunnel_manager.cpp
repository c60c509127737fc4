#include "tunnel/tunnel_manager.h"

#include "tunnel/certificate.h"
#include "tunnel/quic_endpoint.h"

namespace velorift {

TunnelManager::TunnelManager() = default;

TunnelManager::~TunnelManager() {
  Stop();
  std::vector<Run> runs;
  {
    std::lock_guard<std::mutex> lock(mu);
    runs.swap(pastRuns_);
    listener.reset();
  }
  for (auto& r : runs) r.server->join();
}

Error TunnelManager::Start(const Config& cfg, const EngineSettings& es) {
  std::unique_lock<std::mutex> lock(mu);
  if (running) return std::string("隧道已在运行中");
  if (cfg.AuthKey.empty()) return std::string("请先输入专属授权密钥");
  reapFinishedRuns();

  // The certificate's serial proves the key to our clients (key_proof.h).
  auto [cert, certErr] = generateTLSCertificate(deriveProofKey(cfg.AuthKey));
  if (certErr) return "生成加密证书失败: " + *certErr;

  // The engine gets what it serves and where to report, never the manager:
  // Stop waits for the engine under `mu`.
  Run run{std::make_unique<RunContext>(logFn, counters_), nullptr};
  run.server = std::make_shared<QuicServer>(TunnelConfig{cfg.TunnelPort, cfg.TargetPort, cfg.AuthKey},
                                            *run.context, es);
  auto server = run.server;
  if (Error err = server->open(cert)) {
    return "监听端口 UDP " + std::to_string(cfg.TunnelPort) + " 失败: " + *err +
           " (若该端口已被其他程序占用，可更换为如 8443 或 28443)";
  }
  listener = server;
  pastRuns_.push_back(std::move(run));
  running = true;
  server->start();
  const Error tcpError = server->tcpOpenError();
  lock.unlock();

  const std::string port = std::to_string(cfg.TunnelPort);
  log("[+] QUIC 隧道监听启动成功: 0.0.0.0:" + port + " (目标: 127.0.0.1:" + std::to_string(cfg.TargetPort) + ")");
  // The TCP path is a fallback: without it the tunnel still serves UDP.
  if (tcpError) {
    log("[!] 监听 TCP " + port + " 失败: " + *tcpError + "，隧道仅在 UDP " + port +
        " 上运行 (封锁 UDP 的网络将无法连接)");
  } else {
    log("[+] TLS/TCP 备用通道监听启动成功: 0.0.0.0:" + port + " (供封锁 UDP 的网络使用)");
  }
  return std::nullopt;
}

void TunnelManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return;
    running = false;
    if (listener) listener->stop();
  }
  log("[-] QUIC 隧道已停止监听并切断当前会话");
}

bool TunnelManager::IsRunning() {
  std::lock_guard<std::mutex> lock(mu);
  return running;
}

void TunnelManager::SetLogger(LogFn fn) { logFn = std::move(fn); }

TunnelMetrics TunnelManager::GetMetrics() const {
  TunnelMetrics m;
  m.sent = counters_.bytesSent.load();
  m.recv = counters_.bytesRecv.load();
  m.active = counters_.activeStreams.load();
  m.activeQuic = counters_.activeOnPath[static_cast<int>(SessionPath::Quic)].load();
  m.activeTcp = counters_.activeOnPath[static_cast<int>(SessionPath::Tcp)].load();
  return m;
}

std::optional<EngineSnapshot> TunnelManager::EngineState() {
  std::shared_ptr<QuicServer> run;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!running || !listener) return std::nullopt;
    run = listener;
  }
  return run->snapshot();
}

std::vector<SessionInfo> TunnelManager::Sessions() {
  std::shared_ptr<QuicServer> run;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!running || !listener) return {};
    run = listener;
  }
  return run->sessions();
}

void TunnelManager::log(const std::string& line) const {
  if (logFn) logFn(line);
}

// Joins the threads of earlier runs whose sessions have all ended; called
// under mu. A run still winding down is kept for a later call.
void TunnelManager::reapFinishedRuns() {
  for (auto it = pastRuns_.begin(); it != pastRuns_.end();) {
    if (it->server->finished() && it->server != listener) {
      it->server->join();
      it = pastRuns_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velorift
