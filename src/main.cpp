#include <cstdio>
#include <string>
#include <vector>

#include "activity_log/log_manager.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "run_gui.h"
#include "service/command_line.h"
#include "service/export_connection.h"
#include "settings/config.h"
#include "tunnel/version_text.h"

namespace {

// A later copy started by the user hands over to the running one, which
// opens or brings forward its control window; a silent start (the session's
// autostart) has nothing to show. Either way this copy ends with status 0
// before it reads the settings or writes the log, which stay the first
// copy's alone.
int handOver(bool startSilent) {
  if (startSilent) {
    std::fputs("velorift-server: already running for this user; this silent start ends\n", stderr);
    return 0;
  }
  // A first copy still reading its settings has no window yet: wait for it.
  velorift::platform::HandOverResult r = velorift::platform::askRunningInstanceToOpenUI(15000);
  std::string line = "velorift-server: already running for this user";
  if (r.pid > 0) line += " (process " + std::to_string(r.pid) + ")";
  if (r.asked) {
    line += "; asked it to open its control window";
    if (r.port > 0) line += " (the control page is at http://127.0.0.1:" + std::to_string(r.port) + "/)";
  } else {
    line += ", but it could not be asked to open its control window: " + r.detail;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so SIGINT/SIGTERM reach only the message loop.
  velorift::platform::blockTerminationSignals();

  std::vector<std::string> args = velorift::platform::commandLineArguments(argc, argv);
  velorift::CommandLine cl = velorift::parseCommandLine(argc > 0 ? argv[0] : "velorift-server", args);
  if (cl.action != velorift::CommandLine::Action::Run) {
    // Without a console of its own (Windows), answer in the prompt it was started from.
    velorift::platform::useParentConsole();
    if (cl.action == velorift::CommandLine::Action::Version) {
      std::fputs(velorift::versionText("velorift-server").c_str(), stdout);
    } else {
      std::fputs(cl.diagnostics.c_str(), stderr);
    }
    return cl.exitStatus();
  }
  // A tool's run: before anything a start of the program would do.
  if (!cl.exportConnectionPath.empty()) return velorift::runExportConnection(cl.exportConnectionPath);

  velorift::platform::InstanceClaimResult claim = velorift::platform::claimSingleInstance();
  if (claim.claim == velorift::platform::InstanceClaim::Running) return handOver(cl.startSilent);

  velorift::Config cfg = velorift::LoadConfig();
  if (claim.claim == velorift::platform::InstanceClaim::Unknown) {
    velorift::gLogMgr.Append("[!] 无法确认本用户是否已有另一份程序在运行: " + claim.detail);
  }
  velorift::RunGUI(cfg, cl.startSilent);
  return 0;
}
