// velorift-refusal-flood: wrong keys as fast as a client can send them, from
// one address, against the real program. Prints refusals per second, how
// many got the clear refusal (0xFF then the end of the stream), and what
// server.log grew by, against what one line per refusal would have written.
//
//   build/bin/velorift-refusal-flood [seconds=20] [connections=4] [threads-per-connection=8]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel_client.h"
#include "support/server_harness.h"
#include "tunnel/preamble.h"

using namespace velorift;
using namespace velorift::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  int threadsPer = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string key = "bench-right-key";
  int tunnelPort = support::freeTunnelPort();

  ServerProcess server;
  ServerOptions opts;
  opts.config = "{\"auth_key\":\"" + key + "\",\"tunnel_port\":" + std::to_string(tunnelPort) +
                ",\"target_port\":3389,\"auto_start\":false}";
  if (!server.start(opts)) {
    std::fprintf(stderr, "the server did not start: %s\n", server.stderrText().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<client::TunnelClient>> clients;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<client::TunnelClient>();
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(tunnelPort);
    o.key = "wrong";
    o.acceptUnproven = true;  // the server proves its own key, not this one: go on to be refused
    if (Error err = c->Connect(o)) {
      std::fprintf(stderr, "connect: %s\n", err->c_str());
      return 1;
    }
    clients.push_back(std::move(c));
  }

  const std::string refusedLine = "[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝";
  std::size_t logBefore = server.readFile("server.log").size();
  long rssBefore = procStatusValue(server.pid(), "VmRSS");
  std::atomic<long> clear{0}, unclear{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    for (int t = 0; t < threadsPer; ++t) {
      workers.emplace_back([&, c, t] {
        for (long n = 0; !stop; ++n) {
          auto s = clients[static_cast<std::size_t>(c)]->OpenRawStream();
          if (!s) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          s->Write(buildPreamble("guess-" + std::to_string(t) + "-" + std::to_string(n)));
          bool ended = s->WaitEnd(5s);
          bool ok = ended && !s->Aborted() && s->Read(0, 0ms) == "\xFF";
          (ok ? clear : unclear)++;
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);

  std::string log = server.readFile("server.log");
  std::size_t written = log.size() - logBefore;
  std::string tail = log.substr(logBefore);
  long lines = 0;
  for (std::size_t p = 0; (p = tail.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  long total = clear + unclear;
  // What one "[HH:MM:SS] [X] ..." line per refusal would have written.
  double perLine = static_cast<double>(11 + refusedLine.size() + 2);
  std::printf("%ld refusals in %.1f s from one address: %.0f per second, %ld with 0xFF then FIN, %ld otherwise\n",
              total, elapsed, static_cast<double>(total) / elapsed, clear.load(), unclear.load());
  std::printf("server.log grew by %zu bytes in %ld lines; one line per refusal would have been %.0f bytes "
              "(%.0fx more)\n",
              written, lines, perLine * static_cast<double>(total),
              written ? perLine * static_cast<double>(total) / static_cast<double>(written) : 0.0);
  std::printf("server RSS %ld -> %ld KiB\n", rssBefore, procStatusValue(server.pid(), "VmRSS"));
  std::printf("--- lines written during the flood ---\n%s", tail.c_str());

  // The right key from the same address, once the pause is over.
  client::TunnelClient good;
  client::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(tunnelPort);
  o.key = key;
  if (Error err = good.Connect(o)) return 1;
  auto t0 = Clock::now();
  bool accepted = false;
  while (!accepted && Clock::now() - t0 < 120s) {
    auto s = good.OpenRawStream();
    if (s && s->Write(buildPreamble(key))) accepted = s->Read(1, 3s) == std::string(1, '\0');
    if (!accepted) std::this_thread::sleep_for(100ms);
  }
  std::printf("right key from the same address accepted %.1f s after the flood\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  return unclear == 0 && accepted ? 0 : 1;
}
