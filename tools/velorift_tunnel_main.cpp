// velorift-tunnel --port P --key KEY --target-port T
// Runs one TunnelManager without any UI; each log line goes to stdout with a
// time stamp. SIGINT/SIGTERM stop it cleanly (exit 0); SIGUSR1 prints the
// engine's state (each QUIC connection) on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/signals.h"
#include "tunnel/engine_settings.h"
#include "tunnel/tunnel_manager.h"
#include "tunnel/version_text.h"

using namespace velorift;

namespace {

// Goes to stdout for --help and to stderr through usage(). The ranges and defaults quoted are
// plain text, so a change to the option parsers or EngineSettings has to be repeated here by hand.
const char kUsage[] =
    "usage: velorift-tunnel --port P --key KEY --target-port T [--cc reno|cubic|bbr|bbr2] [--quiet]\n"
    "       [--outage-probe-ms MS] (0: QUIC's own probe back-off after an outage; default 100)\n"
    "       [--retry-threshold N] (half-open connections past which new clients get a Retry first;\n"
    "        0: every one; default 64)\n"
    "       [--redundancy-ms MS] (small interactive writes sent again, the last copy MS later; 0: off; default 5)\n"
    "       [--transmissions auto|1-4] (how many times such a write goes out; default auto: as the\n"
    "        connection's measured loss asks)\n"
    "       [--parity on|off] (parity datagrams for the interactive writes the copies leave alone; default on)\n"
    "       (the key may come from the environment variable VELORIFT_KEY instead)\n"
    "       velorift-tunnel --version (the program's and its TLS/QUIC libraries' versions)\n";

// Returns the exit status so that main can report and leave in one statement; 2 marks bad
// arguments, while a tunnel that fails to start gives 1.
int usage(const std::string& why) {
  std::fprintf(stderr, "velorift-tunnel: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// The digit and length checks come first so that stoll cannot throw: "-1", "+80" and "" stop
// there, while "65536" gets through and fails the range test. By then out has already been
// overwritten, so callers must not use it after a false return.
bool parsePort(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= 1 && out <= 65535;
}

std::string timestamp() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  // Called under the output lock, so localtime's shared buffer is safe.
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Done before the tunnel exists, because threads inherit the signal mask of the thread that
  // starts them; the signals then wait for waitForTerminationSignal below.
  platform::blockTerminationSignals();
  Config cfg;
  EngineSettings es;
  // Read before the arguments so that --key overrides it. An empty --key also replaces it, and is
  // then refused by the check after the loop.
  if (const char* env = std::getenv("VELORIFT_KEY")) cfg.AuthKey = env;
  bool havePort = false, haveTarget = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(versionText("velorift-tunnel").c_str(), stdout);
      return 0;
    }
    if (a == "--quiet") {  // benchmarks: no per-session lines
      quiet = true;
      continue;
    }
    // Options without a value must be handled above this point, since everything below consumes
    // the next argument, whatever it looks like: "--port --quiet" fails as a bad port. An unknown
    // option in last place is reported as lacking a value.
    if (i + 1 >= argc) return usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--port") {
      if (!parsePort(v, cfg.TunnelPort)) return usage("bad --port " + v);
      havePort = true;
    } else if (a == "--target-port") {
      if (!parsePort(v, cfg.TargetPort)) return usage("bad --target-port " + v);
      haveTarget = true;
    } else if (a == "--key") {
      cfg.AuthKey = v;
    } else if (a == "--cc") {
      if (!parseCongestionControl(v, es.ccAlgo)) return usage("--cc takes reno, cubic, bbr or bbr2");
    } else if (a == "--outage-probe-ms") {
      if (!parseOutageProbe(v, es)) return usage("--outage-probe-ms takes 0 to 10000");
    } else if (a == "--retry-threshold") {
      if (!parseRetryThreshold(v, es)) return usage("--retry-threshold takes 0 to 999999");
    } else if (a == "--redundancy-ms") {
      if (!parseRedundancy(v, es)) return usage("--redundancy-ms takes 0 to 100");
    } else if (a == "--transmissions") {
      if (!parseTransmissions(v, es)) return usage("--transmissions takes auto or 1 to 4");
    } else if (a == "--parity") {
      if (!parseParity(v, es)) return usage("--parity takes on or off");
    } else {
      return usage("unknown argument " + a);
    }
  }
  // Flags record that the ports were given, so values Config starts with cannot pass for the
  // user's choice.
  if (!havePort || !haveTarget) return usage("--port and --target-port are required");
  if (cfg.AuthKey.empty()) return usage("--key (or VELORIFT_KEY) is required");

  // Declared before the tunnel and so destroyed after it: the logger holds references to this
  // mutex and to quiet.
  std::mutex outMu;
  TunnelManager tunnel;
  tunnel.SetLogger([&](const std::string& line) {
    if (quiet) return;
    std::lock_guard<std::mutex> lock(outMu);
    std::printf("[%s] %s\n", timestamp().c_str(), line.c_str());
    // Flushed per line so that a reader on a pipe sees each one at once.
    std::fflush(stdout);
  });
  if (Error err = tunnel.Start(cfg, es)) {
    std::fprintf(stderr, "[X] 监听加速端口 UDP %lld 失败: %s\n", static_cast<long long>(cfg.TunnelPort), err->c_str());
    return 1;
  }
  platform::waitForTerminationSignal([&] {
    // Asked for before taking outMu, so that log lines are not held up while the engine answers.
    std::optional<EngineSnapshot> e = tunnel.EngineState();
    std::lock_guard<std::mutex> lock(outMu);
    if (!e) {
      std::fprintf(stderr, "[state] the engine did not answer\n");
    } else {
      std::fprintf(stderr,
                   "[state] %zu connections, %zu open streams, %zu half-open, %llu Retries sent, "
                   "%llu tokens refused\n%s",
                   e->connections, e->openStreams, e->halfOpen, static_cast<unsigned long long>(e->retriesSent),
                   static_cast<unsigned long long>(e->tokensRefused), e->detail.c_str());
    }
    std::fflush(stderr);
  });
  tunnel.Stop();
  return 0;
}
