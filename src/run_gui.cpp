// RunGUI lives in the executable: it is the one place that knows every layer
// (service control, the control API, the desktop), and keeping it out of the
// libraries lets the control API depend on service control and not the
// other way round.
#include "run_gui.h"

#include "activity_log/log_manager.h"
#include "app_files/app_files.h"
#include "control/http_server.h"
#include "desktop/launcher.h"
#include "desktop/tray.h"
#include "platform/instance.h"
#include "service/service.h"

namespace velorift {

void RunGUI(const Config& cfg, bool startSilent) {
  gCfg.Set(cfg);
  globalTunnel.SetLogger(appendLog);
  // Where the settings and the log went when the executable's folder cannot
  // be written, and a save that reached no place (the key then lives in
  // memory only): both before anything else, so every trace has them.
  if (auto note = userFolderNote(currentAppFolders())) gLogMgr.Append(*note);
  SetSaveFailureReporter(appendLog);

  auto [port, err] = setupHTTPServer(gCfg);
  if (err) {
    gLogMgr.Append("[X] 启动本地 H5 界面服务失败: " + *err);
    return;
  }
  gHttpPort = port;
  platform::publishInstancePort(port);

  platform::WindowHandle hwnd = CreateTrayWindow(TrayCommands{
      [] { OpenOrFocusUI(gHttpPort); },
      [] { toggleServiceBackend(); },
      [](platform::WindowHandle w) { exitApp(w); },
      [] { return globalTunnel.IsRunning(); },
  });
  gTrayHwnd = hwnd;
  AddTrayIcon(hwnd, kWindowTitle);

  gLogMgr.Append("Velorift RDP 服务端核心引擎已就绪");
  gLogMgr.Append("[*] 自动识别系统真实远程桌面端口: " + std::to_string(cfg.TargetPort));
  if (!cfg.ServerIP.empty()) gLogMgr.Append("[*] 自动识别服务器公网 IP: " + cfg.ServerIP);

  {
    std::lock_guard<std::mutex> lock(gAppMu);
    startServicesInternal();
  }

  SetNoWindowNote([] {
    Config c = gCfg.Get();
    std::string port = std::to_string(c.TunnelPort);
    return (globalTunnel.IsRunning() ? "the tunnel holds UDP " + port
                                     : "the tunnel is not running (UDP " + port + ", see server.log)") +
           "; the access key is in " + getConfigFilePath();
  });
  SetNoWindowNotice([hwnd](const std::string& appURL, const std::string& why) {
    appendLog("[!] 无法打开主界面窗口 (" + why + ")，请在浏览器中打开控制页面: " + appURL);
    ShowConsoleLessBalloon(hwnd, "无法打开 Velorift RDP 主界面", "请在浏览器中打开控制页面: " + appURL);
  });
  if (startSilent) {
    ShowTrayBalloon(hwnd, "Velorift 服务端已在后台启动", "RDP 加速服务已自动开启守护。");
  } else {
    OpenOrFocusUI(port);
  }

  RunMessageLoop([hwnd] { exitApp(hwnd); });
}

}  // namespace velorift
