// velorift-client --server HOST:PORT --key KEY --listen ADDR:PORT [--pin-sha256 HEX] [--accept-unproven-server]
// SIGUSR1 prints the state of the QUIC connection on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "client/tunnel_client.h"
#include "platform/signals.h"
#include "tunnel/version_text.h"

using namespace velorift;

namespace {

const char kUsage[] =
    "usage: velorift-client --server HOST:PORT --key KEY --listen ADDR:PORT [--pin-sha256 HEX]\n"
    "                       [--accept-unproven-server]\n"
    "                       [--cc reno|cubic|bbr|bbr2] [--outage-probe-ms MS] [--redundancy-ms MS]\n"
    "       (the key may come from the environment variable VELORIFT_KEY instead)\n"
    "       velorift-client --version (the program's and its TLS/QUIC libraries' versions)\n"
    "The server must prove that it knows the key before the key is sent; a server\n"
    "that cannot (an older version, a wrong key, or someone in the middle) is refused\n"
    "unless --accept-unproven-server is given, which warns on every connection.\n"
    "A lost connection to the server is replaced on the next local connection.\n";

int usage(const char* why) {
  std::fprintf(stderr, "velorift-client: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockTerminationSignals();
  std::string server, listen, pin, cc, outageProbe, redundancy;
  std::string key;
  bool acceptUnproven = false;
  if (const char* env = std::getenv("VELORIFT_KEY")) key = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(versionText("velorift-client").c_str(), stdout);
      return 0;
    }
    bool ok = true;
    if (a == "--accept-unproven-server") acceptUnproven = true;
    else if (a == "--server") ok = value(server);
    else if (a == "--key") ok = value(key);
    else if (a == "--listen") ok = value(listen);
    else if (a == "--pin-sha256") ok = value(pin);
    else if (a == "--cc") ok = value(cc);
    else if (a == "--outage-probe-ms") ok = value(outageProbe);
    else if (a == "--redundancy-ms") ok = value(redundancy);
    else return usage(("unknown argument " + a).c_str());
    if (!ok) return usage(("missing value for " + a).c_str());
  }
  if (server.empty()) return usage("--server is required");
  if (listen.empty()) return usage("--listen is required");
  if (key.empty()) return usage("--key (or VELORIFT_KEY) is required");
  client::ClientOptions opts;
  if (!cc.empty() && !parseCongestionControl(cc, opts.engine.ccAlgo)) {
    return usage("--cc takes reno, cubic, bbr or bbr2");
  }
  if (!outageProbe.empty() && !parseOutageProbe(outageProbe, opts.engine)) {
    return usage("--outage-probe-ms takes 0 (QUIC's own back-off) to 10000");
  }
  if (!redundancy.empty() && !parseRedundancy(redundancy, opts.engine)) {
    return usage("--redundancy-ms takes 0 (small writes sent once) to 100");
  }

  std::string err;
  if (!client::parseHostPort(server, opts.host, opts.port, err)) return usage(("--server: " + err).c_str());
  std::string listenHost;
  uint16_t listenPort = 0;
  if (!client::parseHostPort(listen, listenHost, listenPort, err)) return usage(("--listen: " + err).c_str());
  opts.key = key;
  opts.pinSha256 = pin;
  opts.acceptUnproven = acceptUnproven;

  client::TunnelClient tc;
  tc.SetLogger([](const std::string& line) {
    std::fprintf(stderr, "velorift-client: %s\n", line.c_str());
  });
  // Printed on every handshake: each run of the server has a new certificate.
  tc.SetConnectedHandler([&server](const std::string& fingerprint) {
    std::printf("connected to %s\nserver certificate SHA-256: %s\n", server.c_str(), fingerprint.c_str());
    std::fflush(stdout);
  });
  // A taken local port is a mistake of the command line: say so before
  // talking to the server at all.
  if (Error e = client::checkListenAddress(listenHost, listenPort)) {
    std::fprintf(stderr, "velorift-client: %s\n", e->c_str());
    return 1;
  }
  if (Error e = tc.Connect(opts)) {
    std::fprintf(stderr, "velorift-client: %s\n", e->c_str());
    return 1;
  }
  if (Error e = tc.Listen(listenHost, listenPort)) {
    std::fprintf(stderr, "velorift-client: %s\n", e->c_str());
    return 1;
  }
  std::printf("listening on %s\n", listen.c_str());
  std::fflush(stdout);

  platform::waitForTerminationSignal([&tc] {
    EngineSnapshot e = tc.EngineState();
    std::fprintf(stderr, "[state] %zu connections, %zu open streams\n%s", e.connections, e.openStreams,
                 e.detail.c_str());
    std::fflush(stderr);
  });
  tc.Close();
  return 0;
}
