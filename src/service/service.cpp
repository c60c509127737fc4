#include "service/service.h"

#include <cstdlib>

#include "activity_log/log_manager.h"
#include "desktop/launcher.h"
#include "desktop/tray.h"
#include "settings/host_detection.h"

namespace velorift {

TunnelManager globalTunnel;
SharedConfig gCfg;
std::mutex gAppMu;
std::atomic<int> gHttpPort{0};
std::atomic<platform::WindowHandle> gTrayHwnd{nullptr};

void appendLog(const std::string& line) { gLogMgr.Append(line); }

void startServicesInternal() {
  gCfg.Update([](Config& c) {
    if (c.TunnelPort < 1) c.TunnelPort = 443;
  });
  // Detection runs outside the store lock: the public-address probe may take
  // seconds and status requests must not wait for it.
  int targetPort = DetectLocalRDPPort();
  gCfg.Update([&](Config& c) { c.TargetPort = targetPort; });
  if (gCfg.Get().ServerIP.empty()) {
    std::string ip = DetectPublicIP();
    gCfg.Update([&](Config& c) { c.ServerIP = ip; });
  }
  gCfg.Save();  // a failed write is ignored; the record in memory stays in use

  Config cfg = gCfg.Get();
  appendLog("[*] 本机远程桌面端口: " + std::to_string(cfg.TargetPort) + " (已自动识别锁定)");
  if (!cfg.ServerIP.empty()) appendLog("[*] 本机公网 IP: " + cfg.ServerIP);
  appendLog("正在启动 QUIC 加速通道 (监听 UDP " + std::to_string(cfg.TunnelPort) + ")...");
  if (Error err = globalTunnel.Start(cfg)) {
    appendLog("[X] 监听加速端口 UDP " + std::to_string(cfg.TunnelPort) + " 失败: " + *err);
  } else {
    appendLog("[OK] 加速服务已就绪: UDP " + std::to_string(cfg.TunnelPort) + " -> 本机 127.0.0.1:" +
              std::to_string(cfg.TargetPort));
  }
}

void toggleServiceBackend() {
  std::lock_guard<std::mutex> lock(gAppMu);
  if (globalTunnel.IsRunning()) {
    appendLog("正在停止加速服务...");
    globalTunnel.Stop();
    appendLog("[OK] 加速服务已停止");
  } else {
    startServicesInternal();
  }
}

void exitApp(platform::WindowHandle hwnd) {
  RemoveTrayIcon(hwnd);
  globalTunnel.Stop();
  {
    std::lock_guard<std::mutex> lock(gEdgeCmdMu);
    if (gEdgeCmd) gEdgeCmd->terminate();
  }
  // Nothing else may run: no log lines, no saves, no waiting for threads.
  std::_Exit(0);
}

}  // namespace velorift
