#include <cstdio>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "run_gui.h"
#include "service/command_line.h"
#include "platform/system.h"
#include "settings/config.h"
#include "tunnel/version_text.h"

int main(int argc, char** argv) {
  // Before any thread exists, so SIGINT/SIGTERM reach only the message loop.
  velorift::platform::blockTerminationSignals();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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

  velorift::Config cfg = velorift::LoadConfig();
  velorift::RunGUI(cfg, cl.startSilent);
  return 0;
}
