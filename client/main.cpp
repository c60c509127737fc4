// velorift-client FILE [--rdp] [--listen ADDR:PORT] ...
// velorift-client --server HOST:PORT --listen ADDR:PORT ... (key in VELORIFT_KEY)
// velorift-client                (one connection file beside it: FILE --rdp)
// SIGUSR1 prints the state of the QUIC connection on stderr.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/command_line.h"
#include "client/tunnel_client.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "settings/connection_file.h"
#include "tunnel/version_text.h"

using namespace velorift;

namespace {

const char kUsage[] =
    "usage: velorift-client FILE [--rdp] [--listen ADDR:PORT]\n"
    "       velorift-client --server HOST:PORT [--listen ADDR:PORT] [--rdp]   (key in VELORIFT_KEY)\n"
    "       velorift-client                  (uses the one connection file beside it, with --rdp)\n"
    "options: [--pin-sha256 HEX] [--accept-unproven-server]\n"
    "         [--cc reno|cubic|bbr|bbr2] [--outage-probe-ms MS] [--redundancy-ms MS]\n"
    "         [--transmissions auto|1-4] [--parity on|off]\n"
    "       velorift-client --version        (the program's and its TLS/QUIC libraries' versions)\n"
    "FILE is a connection file (*.velorift) from the server's control page or from\n"
    "velorift-server -export-connection FILE: the server's address, port and access key.\n"
    "Without --rdp the client listens on 127.0.0.1:13389 (or --listen) for your Remote\n"
    "Desktop client. --rdp listens on a free local port and starts the Remote Desktop\n"
    "client (mstsc on Windows, xfreerdp on Linux, or the program VELORIFT_RDP_CLIENT\n"
    "names) against it; velorift-client ends when that program ends.\n"
    "The server must prove that it knows the key before the key is sent; a server\n"
    "that cannot (an older version, a wrong key, or someone in the middle) is refused\n"
    "unless --accept-unproven-server is given, which warns on every connection.\n"
    "A lost connection to the server is replaced on the next local connection.\n";

// Sessions still open when the Remote Desktop client has gone get this long
// to finish in order (their last bytes, the server's end) before the close.
constexpr std::chrono::seconds kSessionEndGrace{5};

int usage(const std::string& why) {
  std::fprintf(stderr, "velorift-client: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "velorift-client: %s\n", why.c_str());
  return 1;
}

void reportState(client::TunnelClient& tc) {
  EngineSnapshot e = tc.EngineState();
  std::fprintf(stderr, "[state] %zu connections, %zu open streams\n%s", e.connections, e.openStreams,
               e.detail.c_str());
  std::fflush(stderr);
}

// Starts the Remote Desktop client against the local port and carries its
// sessions until it ends (or the user ends this program).
int runRdpClient(client::TunnelClient& tc, uint16_t port) {
  std::string err;
  auto program = client::findRdpProgram(platform::getEnv("VELORIFT_RDP_CLIENT"), err);
  if (!program) return fail(err);
  const std::string target = "/v:127.0.0.1:" + std::to_string(port);
  Error startErr;
  auto child = platform::startProcess(*program, {target}, &startErr);
  if (!child) return fail(startErr.value_or("cannot start " + *program));
  std::printf("started %s %s\n", program->c_str(), target.c_str());
  std::fflush(stdout);

  std::atomic<bool> ended{false};
  int status = -1;
  std::thread waiter([&] {
    status = child->wait();
    ended = true;
    platform::requestTermination();
  });
  platform::waitForTerminationSignal([&tc] { reportState(tc); });
  // Asked to end from outside: the Remote Desktop client goes too, since
  // its connection goes with this program.
  const bool endedByItself = ended;
  if (!endedByItself) child->terminate();
  waiter.join();

  if (endedByItself && status != 0) std::printf("%s ended with status %d\n", program->c_str(), status);
  if (!tc.WaitSessionsEnded(kSessionEndGrace)) {
    std::fprintf(stderr, "velorift-client: sessions still open %llds after the Remote Desktop client ended; "
                         "closing them\n", static_cast<long long>(kSessionEndGrace.count()));
  }
  return 0;
}

int run(const client::ClientSetup& setup) {
  client::TunnelClient tc;
  tc.SetLogger([](const std::string& line) { std::fprintf(stderr, "velorift-client: %s\n", line.c_str()); });
  // Printed on every handshake: each run of the server has a new certificate.
  const std::string server = setup.serverText;
  tc.SetConnectedHandler([server](const std::string& fingerprint) {
    std::printf("connected to %s\nserver certificate SHA-256: %s\n", server.c_str(), fingerprint.c_str());
    std::fflush(stdout);
  });
  // A taken local port is a mistake of the command line: say so before
  // talking to the server at all.
  if (Error e = client::checkListenAddress(setup.listenHost, setup.listenPort)) return fail(*e);
  if (Error e = tc.Connect(setup.opts)) return fail(*e);
  uint16_t bound = 0;
  if (Error e = tc.Listen(setup.listenHost, setup.listenPort, &bound)) return fail(*e);
  const bool v6 = setup.listenHost.find(':') != std::string::npos;
  std::printf("listening on %s:%u\n", v6 ? ("[" + setup.listenHost + "]").c_str() : setup.listenHost.c_str(),
              static_cast<unsigned>(bound));
  std::fflush(stdout);

  int status = 0;
  if (setup.rdp) {
    status = runRdpClient(tc, bound);
  } else {
    platform::waitForTerminationSignal([&tc] { reportState(tc); });
  }
  tc.Close();
  return status;
}

int runCommand(const std::vector<std::string>& args) {
  client::ClientCommand cmd;
  if (auto problem = client::parseClientArgs(args, cmd)) return usage(problem->message);
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd.version) {
    std::fputs(versionText("velorift-client").c_str(), stdout);
    return 0;
  }
  client::ClientSetup setup;
  if (auto problem = client::resolveClientSetup(cmd, platform::getEnv("VELORIFT_KEY"), setup)) {
    return problem->usage ? usage(problem->message) : fail(problem->message);
  }
  return run(setup);
}

// Started without arguments, as a double-click does: the one connection
// file nearby, with the Remote Desktop client; otherwise how to get there.
int runWithoutArguments(bool& explained) {
  std::vector<std::string> files = client::connectionFilesNearby();
  if (files.size() == 1) {
    std::printf("using the connection file %s\n", files[0].c_str());
    std::fflush(stdout);
    return runCommand({files[0], "--rdp"});
  }
  explained = true;
  const std::string rdp = platform::remoteDesktopClientName();
  std::string text =
      "velorift-client carries Remote Desktop to a Velorift server through its encrypted tunnel.\n"
      "\n"
      "To connect:\n"
      "  1. Get the server's connection file: on the server, open the Velorift control page\n"
      "     (the tray icon) and press \"下载连接文件\" (download the connection file), or run\n"
      "     velorift-server -export-connection " +
      std::string(kConnectionFileName) +
      "\n"
      "  2. Put that one file (" + std::string(kConnectionFileName) +
      ") beside velorift-client.\n"
      "  3. Start velorift-client again (a double-click will do): it connects and starts\n"
      "     Remote Desktop (" + rdp + ").\n"
      "\n"
      "The file holds the server's access key: keep it like a password.\n"
      "From a command prompt: velorift-client FILE --rdp; velorift-client --help lists the rest.\n"
      "\n";
  if (files.empty()) {
    text += "No connection file (*" + std::string(kConnectionFileExtension) +
            ") was found beside velorift-client or in the current folder.\n";
  } else {
    text += "Several connection files were found; keep one, or name it (velorift-client FILE --rdp):\n";
    for (const auto& f : files) text += "  " + f + "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockTerminationSignals();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  bool explained = false;
  int status = args.empty() ? runWithoutArguments(explained) : runCommand(args);
  // A console made for this program alone closes with it: leave the last
  // words (how to connect, or what went wrong) on the screen until read.
  if ((explained || status != 0) && platform::consoleIsThisProcessAlone()) {
    std::fputs("\nPress Enter to close this window.\n", stdout);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  return status;
}
