// velorift-api-flood: the control API of the real program while a local
// process holds thousands of idle or half-sent connections. Prints the page's
// poll latency (status and logs), the server's threads and RSS, quiet and
// under the flood in the same run, and what a 20 MB body costs.
//
//   build/bin/velorift-api-flood [connections=2000] [polls=200]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"

using namespace velorift::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // ms
  int failed = 0;
};

// The page's two polls, alternating, one after the other.
Figures pollLatency(ServerProcess& server, int polls) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < polls; ++i) {
    auto t0 = Clock::now();
    auto r = server.get(i % 2 ? "/api/logs" : "/api/status");
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) ++f.failed;
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

void row(const char* what, const Figures& f, ServerProcess& server) {
  std::printf("%-44s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed %d  threads %ld  RSS %ld KiB\n", what, f.p50,
              f.p99, f.max, f.failed, procStatusValue(server.pid(), "Threads"), procStatusValue(server.pid(), "VmRSS"));
}

// Holds `count` connections: a third idle, a third with half a request head,
// a third with a head announcing a body that never comes. With `reopen`, a
// thread replaces every connection the server closes, as a hostile local
// process would.
class Flood {
 public:
  Flood(int port, int count) : port_(port), conns_(static_cast<std::size_t>(count)) {
    for (std::size_t i = 0; i < conns_.size(); ++i) open(i);
  }
  ~Flood() { stopChurn(); }

  void startChurn() {
    churn_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < conns_.size() && !stop_; ++i) {
          if (conns_[i]->closedByServer(0)) {
            open(i);
            ++reopened;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void stopChurn() {
    stop_ = true;
    if (churn_.joinable()) churn_.join();
  }
  int heldOpen() {
    int n = 0;
    for (auto& c : conns_) n += c->closedByServer(0) ? 0 : 1;
    return n;
  }
  std::atomic<long> reopened{0};

 private:
  void open(std::size_t i) {
    conns_[i] = std::make_unique<RawConnection>(port_);
    std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (i % 3 == 1) conns_[i]->send("GET /api/status HTTP/1.1\r\n" + host);
    if (i % 3 == 2) conns_[i]->send("POST /api/set_port HTTP/1.1\r\n" + host + "Content-Length: 12\r\n\r\n{\"po");
  }
  int port_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::thread churn_;
  std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
  int polls = argc > 2 ? std::atoi(argv[2]) : 200;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(connections) + 100) {
    std::fprintf(stderr, "descriptor limit %ld is too low for %d connections\n", static_cast<long>(lim.rlim_cur),
                 connections);
    return 1;
  }

  ServerProcess server;
  ServerOptions opts;
  opts.config = "{\"auth_key\":\"bench-key\",\"tunnel_port\":" + std::to_string(support::freeTunnelPort()) +
                ",\"target_port\":3389,\"auto_start\":false}";
  if (!server.start(opts)) {
    std::fprintf(stderr, "the server did not start: %s\n", server.stderrText().c_str());
    return 1;
  }
  std::printf("control API on 127.0.0.1:%d, %d connections, %d polls per row\n", server.port(), connections, polls);
  Figures quiet = pollLatency(server, polls);
  row("quiet", quiet, server);

  Figures held, churn;
  long reopened = 0;
  int heldOpen = 0;
  {
    Flood flood(server.port(), connections);
    held = pollLatency(server, polls);
    row("connections opened once and held", held, server);
    heldOpen = flood.heldOpen();
    flood.startChurn();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    churn = pollLatency(server, polls);
    row("every closed connection reopened at once", churn, server);
    flood.stopChurn();
    reopened = flood.reopened;
  }
  std::printf("flood connections still open when the churn began: %d of %d; reopened during the churn: %ld\n",
              heldOpen, connections, reopened);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  row("after the flood", pollLatency(server, polls), server);

  long rssBefore = procStatusValue(server.pid(), "VmRSS");
  std::string big(20 * 1024 * 1024, ' ');
  auto r = httpRequest(server.port(), "POST", "/api/set_port", "{\"port\":1}" + big);
  long rssAfter = procStatusValue(server.pid(), "VmRSS");
  std::printf("20 MB body to /api/set_port: status %d, RSS %ld -> %ld KiB\n", r ? r->status : 0, rssBefore, rssAfter);
  std::printf("under the flood / quiet: p99 %.1fx (held), %.1fx (churn)\n", held.p99 / quiet.p99,
              churn.p99 / quiet.p99);
  bool ok = held.failed == 0 && churn.failed == 0 && held.p99 < 100 && churn.p99 < 100;
  std::printf("%s\n", ok ? "OK: every poll answered, p99 under 100 ms" : "FAIL");
  return ok ? 0 : 1;
}
