#include "service/service.h"

#include <chrono>
#include <thread>

#include "activity_log/log_manager.h"
#include "desktop/launcher.h"
#include "desktop/tray.h"
#include "platform/process.h"
#include "settings/host_detection.h"
#include "settings/startup_entry.h"

namespace velorift {

TunnelManager globalTunnel;
SharedConfig gCfg;
std::mutex gAppMu;
std::atomic<int> gHttpPort{0};
std::atomic<platform::WindowHandle> gTrayHwnd{nullptr};

namespace {
// The clean-up before an exit takes milliseconds; this is the most it gets.
constexpr auto kExitLimit = std::chrono::seconds(5);
}  // namespace

void appendLog(const std::string& line) { gLogMgr.Append(line); }

void startServicesInternal() {
  gCfg.Update([](Config& c) {
    if (c.TunnelPort < 1) c.TunnelPort = kDefaultTunnelPort;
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

PortChange changeTunnelPort(int64_t port) {
  const auto str = [](int64_t n) { return std::to_string(n); };
  if (!isPortNumber(port)) return {false, "端口范围必须在 1 ~ 65535 之间", false};

  std::lock_guard<std::mutex> lock(gAppMu);
  int64_t oldPort = gCfg.Get().TunnelPort;
  if (port == oldPort) return {true, "端口未改变", false};

  gCfg.Update([&](Config& c) { c.TunnelPort = port; });
  gCfg.Save();  // result not examined
  if (!globalTunnel.IsRunning()) {
    appendLog("[+] 隧道监听端口已更新为 UDP " + str(port));
    return {true, "success", false};
  }
  appendLog("[*] 正在平滑切换隧道端口至 UDP " + str(port) + "...");
  globalTunnel.Stop();
  if (Error err = globalTunnel.Start(gCfg.Get())) {
    appendLog("[X] 绑定新端口 UDP " + str(port) + " 失败: " + *err + "，已回滚至原端口 " + str(oldPort));
    gCfg.Update([&](Config& c) { c.TunnelPort = oldPort; });
    gCfg.Save();
    globalTunnel.Start(gCfg.Get());  // a second failure leaves the tunnel stopped, unreported
    return {false, "绑定端口 UDP " + str(port) + " 失败: " + *err + " (已回滚至 " + str(oldPort) + ")", false};
  }
  appendLog("[OK] 加速通道已成功切换至新端口: UDP " + str(port) + " -> 127.0.0.1:" + str(gCfg.Get().TargetPort));
  return {true, "success", true};
}

Error setStartWithWindows(bool value) {
  gCfg.Update([&](Config& c) { c.AutoStart = value; });
  if (Error err = SetWindowsAutoStart(value)) return err;
  gCfg.Save();
  appendLog(value ? "[+] 已设置 Windows 开机自动启动并在后台静默守护" : "[-] 已取消 Windows 开机自动启动");
  return std::nullopt;
}

void exitApp(platform::WindowHandle hwnd) {
  // The steps below talk to the shell's tray, the engine and another
  // process; should one of them hang, the program still ends when asked.
  std::thread([] {
    std::this_thread::sleep_for(kExitLimit);
    platform::exitNow(0);
  }).detach();
  RemoveTrayIcon(hwnd);
  globalTunnel.Stop();
  {
    std::lock_guard<std::mutex> lock(gEdgeCmdMu);
    if (gEdgeCmd) gEdgeCmd->terminate();
  }
  // Nothing else may run: no log lines, no saves, no waiting for threads.
  platform::exitNow(0);
}

}  // namespace velorift
