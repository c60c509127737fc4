// Loopback benchmark of the tunnel against direct TCP, measured in the same
// run: single-session throughput each way, 64-byte echo round trips, 100
// concurrent sessions, and the tunnel server's peak RSS.
//
//   velorift-bench [--bytes MiB] [--rounds N] [--session-kib K] [--cc cubic|bbr|bbr2|reno]
//                  [--only upload,download,echo,sessions]   some figures alone (--rtt-only 1: echo)
//   velorift-bench --mode sessions [--sessions N]   N (1000) idle sessions through one velorift-client and
//                                                   through N/10 connections of 10 streams: byte-exact
//                                                   count and the server's RSS per idle session
//   velorift-bench --mode memory [--session-kib K]  100 busy echo sessions on a fresh tunnel: its peak RSS
//   velorift-bench --mode stopstart [--cycles N]    N (200) Stop/Start cycles of an in-process tunnel with
//                                                   sessions open: descriptors, threads and RSS before/after
//   velorift-bench --mode handshakes [--handshakes N]  N (2000) new connections as fast as they are
//                                                   accepted, with a running session's echo p99 meanwhile
//   velorift-bench --mode flood [--rate R] [--seconds S] [--retry-threshold T]   (root) R (3000) client
//                                                   Initials a second for S (10) s, each from a forged
//                                                   address of its own (spoofed_flood.h), while a running
//                                                   session echoes: its p50/p99, half-open connections,
//                                                   Retries, bytes out/in per forged address; with the
//                                                   built-in Retry threshold, then with Retry off (or once
//                                                   with threshold T)
//
// The local service reads one mode byte per connection: 'S' sink (8-byte
// length, then that many bytes, answered by one byte), 'R' source (8-byte
// length, answered by that many bytes), 'E' echo.
#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "client/tunnel_client.h"
#include "platform/process.h"
#include "support/initial_probe.h"
#include "spoofed_flood.h"
#include "tunnel/engine_settings.h"
#include "tunnel/preamble.h"
#include "tunnel/tunnel_manager.h"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t freePort(bool udp) {
  asio::io_context io;
  if (udp) {
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
    return s.local_endpoint().port();
  }
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

void putU64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The stand-in for the Remote Desktop port, one thread per connection.
class Service {
 public:
  Service() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        asio::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stop_) return;
        std::thread([s] { serve(*s); }).detach();
      }
    });
  }
  ~Service() {
    stop_ = true;
    asio::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void serve(tcp::socket& s) {
    asio::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    char mode = 0;
    asio::read(s, asio::buffer(&mode, 1), ec);
    // Echo sessions are many and small: a smaller buffer for them.
    std::vector<char> buf(mode == 'E' ? 16 * 1024 : 256 * 1024);
    if (mode == 'S' || mode == 'R') {
      unsigned char len[8];
      asio::read(s, asio::buffer(len), ec);
      uint64_t n = getU64(len);
      if (mode == 'S') {
        while (n > 0 && !ec) n -= s.read_some(asio::buffer(buf.data(), std::min<uint64_t>(n, buf.size())), ec);
        char ack = 1;
        asio::write(s, asio::buffer(&ack, 1), ec);
      } else {
        while (n > 0 && !ec) n -= asio::write(s, asio::buffer(buf.data(), std::min<uint64_t>(n, buf.size())), ec);
      }
      asio::read(s, asio::buffer(buf.data(), 1), ec);  // until the peer closes
    } else if (mode == 'E') {
      while (!ec) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (n) asio::write(s, asio::buffer(buf.data(), n), ec);
      }
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

tcp::socket dial(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

double upload(uint16_t port, uint64_t bytes) {
  asio::io_context io;
  auto s = dial(io, port);
  std::vector<char> buf(256 * 1024, 'x');
  unsigned char head[9] = {'S'};
  putU64(head + 1, bytes);
  auto t0 = Clock::now();
  asio::write(s, asio::buffer(head));
  for (uint64_t left = bytes; left > 0;) left -= asio::write(s, asio::buffer(buf.data(), std::min<uint64_t>(left, buf.size())));
  char ack;
  asio::read(s, asio::buffer(&ack, 1));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return bytes * 8 / secs / 1e6;
}

double download(uint16_t port, uint64_t bytes) {
  asio::io_context io;
  auto s = dial(io, port);
  unsigned char head[9] = {'R'};
  putU64(head + 1, bytes);
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  asio::write(s, asio::buffer(head));
  for (uint64_t left = bytes; left > 0;) left -= s.read_some(asio::buffer(buf.data(), std::min<uint64_t>(left, buf.size())));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return bytes * 8 / secs / 1e6;
}

struct Rtt {
  double p50, p99;
};

// Round trips on one session for as long as `running` holds.
Rtt echoWhile(uint16_t port, const std::atomic<bool>& running) {
  asio::io_context io;
  auto s = dial(io, port);
  char mode = 'E';
  asio::write(s, asio::buffer(&mode, 1));
  char msg[64] = {}, back[64];
  std::vector<double> us;
  while (running.load() || us.empty()) {
    auto t0 = Clock::now();
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

Rtt echoRtt(uint16_t port, int rounds) {
  asio::io_context io;
  auto s = dial(io, port);
  char mode = 'E';
  asio::write(s, asio::buffer(&mode, 1));
  char msg[64] = {}, back[64];
  std::vector<double> us;
  for (int i = 0; i < rounds + 20; ++i) {
    auto t0 = Clock::now();
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

struct Concurrent {
  double mbps;
  int exact;
};

// `sessions` echo sessions at once, each carrying `bytes` of its own random
// data both ways; counts the sessions that got back exactly what they sent.
Concurrent concurrent(uint16_t port, int sessions, size_t bytes) {
  std::atomic<int> exact{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      try {
        asio::io_context io;
        auto s = dial(io, port);
        std::string data(bytes, '\0');
        std::mt19937 rng(i + 1);
        for (auto& c : data) c = static_cast<char>(rng());
        char mode = 'E';
        asio::write(s, asio::buffer(&mode, 1));
        std::thread writer([&] {
          asio::error_code ec;
          asio::write(s, asio::buffer(data), ec);
        });
        std::string back(bytes, '\0');
        asio::error_code ec;
        asio::read(s, asio::buffer(back), ec);
        writer.join();
        if (!ec && back == data) ++exact;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {2.0 * sessions * bytes * 8 / secs / 1e6, exact.load()};
}

long peakRssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long statusKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// CPU time (user + system) a process has used so far, in seconds: beside a
// transfer's rate it tells more work per byte from more waiting, whatever
// else the machine runs meanwhile.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime and stime are fields 14 and 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// `n` echo sessions opened at once, each passing its own `bytes` both ways
// once and then held open (idle) in `held`. Returns the byte-exact count.
int openEchoSessions(asio::io_context& io, uint16_t port, int n, size_t bytes,
                     std::vector<std::unique_ptr<tcp::socket>>& held, std::chrono::seconds limit) {
  struct Conn {
    std::unique_ptr<tcp::socket> sock;
    std::string out, in;
  };
  std::vector<Conn> conns(n);
  int exact = 0, finished = 0;
  asio::steady_timer timer(io, limit);
  for (int i = 0; i < n; ++i) {
    Conn& c = conns[i];
    c.sock = std::make_unique<tcp::socket>(io);
    c.out.assign(1, 'E');
    std::mt19937 rng(i + 7);
    for (size_t k = 0; k < bytes; ++k) c.out.push_back(static_cast<char>(rng()));
    c.in.resize(bytes);
    c.sock->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const asio::error_code& ec) {
      if (ec) {
        if (++finished == n) timer.cancel();
        return;
      }
      asio::async_write(*c.sock, asio::buffer(c.out), [](const asio::error_code&, size_t) {});
      asio::async_read(*c.sock, asio::buffer(c.in), [&](const asio::error_code& rec, size_t) {
        if (!rec && c.in == c.out.substr(1)) ++exact;
        if (++finished == n) timer.cancel();
      });
    });
  }
  timer.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    for (auto& c : conns) c.sock->cancel();
  });
  io.restart();
  io.run();
  for (auto& c : conns) held.push_back(std::move(c.sock));
  return exact;
}

bool waitListening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Pair {
  std::shared_ptr<velorift::platform::ChildProcess> server, client;
  uint16_t udp = 0, listen = 0;
  void stop() {
    if (client) client->terminate();
    if (server) server->terminate();
    if (client) client->wait();
    if (server) server->wait();
  }
};

const std::string kBenchKey = "bench-key-0123456789";

// velorift-tunnel in front of `target`, and a velorift-client listening for
// local connections to it.
bool startPair(const std::string& dir, uint16_t target, const std::string& cc, Pair& p) {
  p.udp = freePort(true);
  p.listen = freePort(false);
  std::vector<std::string> targs = {"--port", std::to_string(p.udp), "--key", kBenchKey, "--target-port",
                                    std::to_string(target), "--quiet"};
  std::vector<std::string> cargs = {"--server", "127.0.0.1:" + std::to_string(p.udp), "--key", kBenchKey,
                                    "--listen", "127.0.0.1:" + std::to_string(p.listen)};
  if (!cc.empty()) {
    targs.insert(targs.end(), {"--cc", cc});
    cargs.insert(cargs.end(), {"--cc", cc});
  }
  p.server = velorift::platform::startProcess(dir + "velorift-tunnel", targs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.client = velorift::platform::startProcess(dir + "velorift-client", cargs);
  if (!p.server || !p.client || !waitListening(p.listen)) {
    std::fprintf(stderr, "velorift-bench: could not start velorift-tunnel / velorift-client from %s\n", dir.c_str());
    p.stop();
    return false;
  }
  return true;
}

velorift::client::ClientOptions clientOptions(uint16_t udp) {
  velorift::client::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = udp;
  o.key = kBenchKey;
  return o;
}

// Idle sessions: what each costs the server once 1 KiB passed through it.
int benchSessions(const std::string& dir, int n) {
  Service svc;
  Pair p;
  if (!startPair(dir, svc.port(), "", p)) return 1;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  openEchoSessions(io, p.listen, 1, 1024, held, std::chrono::seconds(10));  // warm-up
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long base = statusKiB(p.server->pid(), "VmRSS");
  auto t0 = Clock::now();
  int exact = openEchoSessions(io, p.listen, n, 1024, held, std::chrono::seconds(60));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = statusKiB(p.server->pid(), "VmRSS");
  std::printf("\nvelorift-bench --mode sessions (%d sessions of 1 KiB echo, then idle)\n", n);
  std::printf("%-46s %6d/%d in %.1f s\n", "one velorift-client: byte-exact", exact, n, secs);
  std::printf("%-46s %9ld KiB -> %ld KiB: %.1f KiB per idle session\n", "  server RSS before -> with them open", base,
              idle, double(idle - base) / n);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The same count over n/10 connections of 10 streams each.
  const long base2 = statusKiB(p.server->pid(), "VmRSS");
  std::vector<std::unique_ptr<velorift::client::TunnelClient>> clients;
  int exact2 = 0, links = 0;
  t0 = Clock::now();
  for (int i = 0; i < n / 10; ++i) {
    auto c = std::make_unique<velorift::client::TunnelClient>();
    uint16_t lp = 0;
    if (c->Connect(clientOptions(p.udp)) || c->Listen("127.0.0.1", 0, &lp)) continue;
    ++links;
    exact2 += openEchoSessions(io, lp, 10, 1024, held, std::chrono::seconds(30));
    clients.push_back(std::move(c));
  }
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle2 = statusKiB(p.server->pid(), "VmRSS");
  std::printf("%-46s %6d/%d in %.1f s\n", (std::to_string(links) + " connections x 10 streams: byte-exact").c_str(),
              exact2, n, secs);
  std::printf("%-46s %9ld KiB -> %ld KiB: %.1f KiB per idle session\n", "  server RSS before -> with them open",
              base2, idle2, double(idle2 - base2) / n);
  held.clear();
  clients.clear();
  p.stop();
  return exact == n && exact2 == n ? 0 : 1;
}

// Busy sessions: the server's peak RSS while 100 echo sessions move data.
int benchMemory(const std::string& dir, size_t sessionBytes) {
  Service svc;
  Pair p;
  if (!startPair(dir, svc.port(), "", p)) return 1;
  const long base = statusKiB(p.server->pid(), "VmRSS");
  Concurrent c = concurrent(p.listen, 100, sessionBytes);
  const long peak = statusKiB(p.server->pid(), "VmHWM");
  // The engine gives memory back once traffic has stopped for a second.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = statusKiB(p.server->pid(), "VmRSS");
  std::printf("\nvelorift-bench --mode memory (100 echo sessions of %zu KiB each way)\n", sessionBytes / 1024);
  std::printf("%-46s %6d/100, %.0f Mbit/s\n", "byte-exact, aggregate", c.exact, c.mbps);
  std::printf("%-46s %9ld KiB / %ld KiB / %ld KiB\n", "server RSS at start / peak / 3 s after", base, peak, after);
  p.stop();
  return c.exact == 100 ? 0 : 1;
}

struct ProcessState {
  int fds, threads;
  long rssKiB;
};

ProcessState selfState() {
  return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), statusKiB(getpid(), "VmRSS")};
}

// An in-process tunnel towards an echo service, with an in-process client
// listening in front of it on `lp`.
struct InProcessTunnel {
  Service svc;
  velorift::TunnelManager tunnel;
  velorift::Config cfg;
  velorift::client::TunnelClient client;
  uint16_t lp = 0;

  bool start(const velorift::EngineSettings& es = {}) {
    cfg.AuthKey = kBenchKey;
    cfg.TunnelPort = freePort(true);
    cfg.TargetPort = svc.port();
    if (tunnel.Start(cfg, es) || client.Connect(clientOptions(static_cast<uint16_t>(cfg.TunnelPort))) ||
        client.Listen("127.0.0.1", 0, &lp)) {
      std::fprintf(stderr, "velorift-bench: could not start the in-process tunnel\n");
      return false;
    }
    return true;
  }
};

// Stop/Start of an in-process tunnel with sessions open through an
// in-process client: what the process holds before and after.
int benchStopStart(int cycles) {
  InProcessTunnel in;
  if (!in.start()) return 1;
  velorift::TunnelManager& tunnel = in.tunnel;
  const velorift::Config& cfg = in.cfg;
  const uint16_t lp = in.lp;
  asio::io_context io;
  auto cycle = [&](std::vector<std::unique_ptr<tcp::socket>>& held) {
    int exact = openEchoSessions(io, lp, 5, 1024, held, std::chrono::seconds(10));
    tunnel.Stop();
    if (tunnel.Start(cfg)) return -1;
    return exact;
  };
  auto settle = [&](const ProcessState& want) {
    // Sessions wind down and the service's threads end after Stop returns.
    ProcessState now = selfState();
    for (int i = 0; i < 100 && (now.fds > want.fds || now.threads > want.threads); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = selfState();
    }
    return now;
  };
  {
    std::vector<std::unique_ptr<tcp::socket>> held;
    cycle(held);  // the first run's one-off allocations
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessState before = selfState();
  int exact = 0, failed = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    std::vector<std::unique_ptr<tcp::socket>> held;
    int e = cycle(held);
    if (e < 0) ++failed;
    else exact += e;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const ProcessState after = settle(before);
  std::printf("\nvelorift-bench --mode stopstart (%d cycles, 5 sessions open at each Stop)\n", cycles);
  std::printf("%-46s %d/%d in %.1f s, %d failed Start\n", "sessions byte-exact before their Stop", exact, 5 * cycles,
              secs, failed);
  std::printf("%-46s %d -> %d\n", "open descriptors", before.fds, after.fds);
  std::printf("%-46s %d -> %d\n", "threads", before.threads, after.threads);
  std::printf("%-46s %ld KiB -> %ld KiB (%.2fx)\n", "RSS", before.rssKiB, after.rssKiB,
              double(after.rssKiB) / before.rssKiB);
  tunnel.Stop();
  return failed == 0 && after.fds <= before.fds && after.threads <= before.threads ? 0 : 1;
}

// Handshakes: new connections from several in-process clients as fast as
// the tunnel completes them, while one session through velorift-client
// measures its echo round trips.
int benchHandshakes(const std::string& dir, int total) {
  Service svc;
  Pair p;
  if (!startPair(dir, svc.port(), "", p)) return 1;
  const int rounds = 2000;
  Rtt quiet = echoRtt(p.listen, rounds);
  std::atomic<int> next{0}, done{0}, failed{0};
  const int workers = 8;
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        velorift::client::TunnelClient c;
        if (c.Connect(clientOptions(p.udp))) {
          ++failed;
        } else {
          ++done;
        }
      }
    });
  }
  Rtt storm{0, 0};
  std::atomic<bool> storming{true};
  std::thread measure([&] { storm = echoWhile(p.listen, storming); });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  storming = false;
  measure.join();
  std::printf("\nvelorift-bench --mode handshakes (%d new connections from %d client threads)\n", total, workers);
  std::printf("%-46s %d in %.2f s: %.0f/s (%d failed)\n", "full handshakes completed", done.load(), secs,
              done.load() / secs, failed.load());
  std::printf("%-46s p50 %.0f us, p99 %.0f us\n", "running session echo RTT, quiet", quiet.p50, quiet.p99);
  std::printf("%-46s p50 %.0f us, p99 %.0f us (p99 %.1fx)\n", "running session echo RTT, during the storm",
              storm.p50, storm.p99, storm.p99 / quiet.p99);
  p.stop();
  return failed.load() == 0 ? 0 : 1;
}

// One flood from forged addresses against a fresh in-process tunnel (whose
// engine state gives the half-open count and the Retries), while one session
// through an in-process velorift-client echoes. Returns the largest out/in
// byte ratio of one forged address, -1 when the tunnel did not start.
double floodOnce(bench::SpoofedFlood& net, const std::vector<std::vector<uint8_t>>& initials, int rate,
                 size_t threshold) {
  velorift::EngineSettings es;
  es.retryThreshold = threshold;
  InProcessTunnel in;
  if (!in.start(es)) return -1;
  velorift::TunnelManager& tunnel = in.tunnel;
  const velorift::Config& cfg = in.cfg;
  const uint16_t lp = in.lp;
  echoRtt(lp, 200);  // warm-up
  Rtt quiet = echoRtt(lp, 2000);
  std::atomic<bool> flooding{true};
  Rtt during{0, 0};
  std::thread measure([&] { during = echoWhile(lp, flooding); });
  size_t maxHalfOpen = 0;
  std::thread watch([&] {
    while (flooding) {
      if (auto st = tunnel.EngineState()) maxHalfOpen = std::max(maxHalfOpen, st->halfOpen);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = net.run(initials, static_cast<uint16_t>(cfg.TunnelPort), rate, 2000);
  flooding = false;
  measure.join();
  watch.join();
  auto st = tunnel.EngineState();
  if (threshold == SIZE_MAX) {
    std::printf("\n%ld Initials at %d/s, each from a forged address of its own; Retry off\n", r.sent, rate);
  } else {
    std::printf("\n%ld Initials at %d/s, each from a forged address of its own; Retry past %zu half-open\n",
                r.sent, rate, threshold);
  }
  std::printf("%-46s p50 %.0f us, p99 %.0f us\n", "running session echo RTT, quiet", quiet.p50, quiet.p99);
  std::printf("%-46s p50 %.0f us (%.1fx), p99 %.0f us (%.1fx)\n", "running session echo RTT, during the flood",
              during.p50, during.p50 / quiet.p50, during.p99, during.p99 / quiet.p99);
  std::printf("%-46s %zu\n", "half-open connections, most seen", maxHalfOpen);
  std::printf("%-46s %llu sent by the server, %ld received\n", "Retries",
              st ? static_cast<unsigned long long>(st->retriesSent) : 0ULL, r.retries);
  std::printf("%-46s %ld of %ld\n", "forged addresses answered", r.answered, r.sent);
  std::printf("%-46s %.3f overall, %.3f at most for one address\n", "bytes out/in per forged address",
              r.bytesIn ? static_cast<double>(r.bytesOut) / r.bytesIn : 0.0, r.maxRatio);
  tunnel.Stop();
  return r.maxRatio;
}

// The flood with the built-in Retry threshold, then with Retry off, or once
// with the threshold given.
int benchFlood(int rate, int seconds, long threshold) {
  bench::SpoofedFlood net;
  if (!net.error().empty()) {
    std::fprintf(stderr, "velorift-bench --mode flood: %s\n", net.error().c_str());
    return 1;
  }
  // Real Initials (a ClientHello each, a connection ID each), made up front
  // so the flood keeps its rate; each run of the tunnel sees them afresh.
  velorift::Error err;
  // Initials only: no handshake gets far enough to judge the certificate.
  auto ctx = velorift::tls::makeClientContext({"", std::nullopt, true}, err);
  std::vector<std::vector<uint8_t>> initials;
  const long total = std::min<long>(static_cast<long>(rate) * seconds, 65534);
  for (long i = 0; i < total; ++i) {
    velorift::test::InitialProbe probe(ctx);
    initials.push_back(probe.firstDatagram());
  }
  std::printf("\nvelorift-bench --mode flood (echo measured for the flood and 2 s after it)\n");
  std::vector<size_t> thresholds;
  if (threshold >= 0) thresholds = {static_cast<size_t>(threshold)};
  else thresholds = {velorift::kRetryThreshold, SIZE_MAX};
  bool ok = true;
  for (size_t t : thresholds) {
    double worst = floodOnce(net, initials, rate, t);
    ok = ok && worst >= 0 && worst <= 3.0;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256, sessionKiB = 2048;
  int rounds = 5000, sessions = 1000, cycles = 200, handshakes = 2000, rate = 3000, seconds = 10;
  long threshold = -1;
  std::string cc, mode;
  std::string only;  // figures to run alone (A/B runs, profiles); empty: all of them
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--session-kib") sessionKiB = std::stoull(argv[i + 1]);
    else if (a == "--cc") cc = argv[i + 1];
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--rtt-only" && std::string(argv[i + 1]) != "0") only = "echo";
    else if (a == "--mode") mode = argv[i + 1];
    else if (a == "--sessions") sessions = std::stoi(argv[i + 1]);
    else if (a == "--cycles") cycles = std::stoi(argv[i + 1]);
    else if (a == "--handshakes") handshakes = std::stoi(argv[i + 1]);
    else if (a == "--rate") rate = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (a == "--retry-threshold") threshold = std::stol(argv[i + 1]);
  }
  std::string dir = argv[0];
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "./";
  if (mode == "sessions") return benchSessions(dir, sessions);
  if (mode == "memory") return benchMemory(dir, sessionKiB * 1024);
  if (mode == "stopstart") return benchStopStart(cycles);
  if (mode == "handshakes") return benchHandshakes(dir, handshakes);
  if (mode == "flood") return benchFlood(rate, seconds, threshold);
  if (!mode.empty()) {
    std::fprintf(stderr, "velorift-bench: --mode takes sessions, memory, stopstart, handshakes or flood\n");
    return 2;
  }
  // --only names figures separated by commas; they run in their usual order.
  std::vector<std::string> figures;
  for (size_t at = 0; at < only.size();) {
    const size_t comma = std::min(only.find(',', at), only.size());
    figures.push_back(only.substr(at, comma - at));
    at = comma + 1;
  }
  for (const auto& f : figures) {
    if (f != "upload" && f != "download" && f != "echo" && f != "sessions") {
      std::fprintf(stderr, "velorift-bench: --only takes upload, download, echo or sessions, separated by commas\n");
      return 2;
    }
  }
  auto wanted = [&figures](const char* figure) {
    return figures.empty() || std::find(figures.begin(), figures.end(), figure) != figures.end();
  };

  Service svc;
  const uint16_t udp = freePort(true), listen = freePort(false);
  const std::string key = kBenchKey;
  std::vector<std::string> targs = {"--port", std::to_string(udp), "--key", key, "--target-port",
                                    std::to_string(svc.port()), "--quiet"};
  std::vector<std::string> cargs = {"--server", "127.0.0.1:" + std::to_string(udp), "--key", key, "--listen",
                                    "127.0.0.1:" + std::to_string(listen)};
  if (!cc.empty()) {
    targs.insert(targs.end(), {"--cc", cc});
    cargs.insert(cargs.end(), {"--cc", cc});
  }
  auto server = velorift::platform::startProcess(dir + "velorift-tunnel", targs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto client = velorift::platform::startProcess(dir + "velorift-client", cargs);
  if (!server || !client || !waitListening(listen)) {
    std::fprintf(stderr, "velorift-bench: could not start velorift-tunnel / velorift-client from %s\n", dir.c_str());
    if (client) client->terminate();
    if (server) server->terminate();
    return 1;
  }

  const uint64_t bytes = mib * 1024 * 1024;
  std::printf("\nvelorift-bench (loopback, %llu MiB per bulk transfer, cc=%s)\n", static_cast<unsigned long long>(mib),
              cc.empty() ? "default" : cc.c_str());
  std::printf("%-34s %12s %12s %8s\n", "", "tunnel", "direct TCP", "ratio");
  auto row = [](const char* name, double t, double d, const char* unit) {
    std::printf("%-34s %9.0f %-2s %9.0f %-2s %7.2f\n", name, t, unit, d, unit, d > 0 ? t / d : 0);
  };
  // The tunnel's CPU time per GiB carried by one transfer, server and client.
  auto cpuRow = [&](const char* name, auto&& transfer) {
    const double s0 = cpuSeconds(server->pid()), c0 = cpuSeconds(client->pid());
    const double rate = transfer();
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    std::printf("%-34s %9.0f ms server %6.0f ms client\n", name, (cpuSeconds(server->pid()) - s0) * 1e3 / gib,
                (cpuSeconds(client->pid()) - c0) * 1e3 / gib);
    return rate;
  };
  if (wanted("upload")) {
    double upT = cpuRow("upload, tunnel CPU per GiB", [&] { return upload(listen, bytes); });
    double upD = upload(svc.port(), bytes);
    row("upload, one session (Mbit/s)", upT, upD, "");
  }
  if (wanted("download")) {
    double dnT = cpuRow("download, tunnel CPU per GiB", [&] { return download(listen, bytes); });
    double dnD = download(svc.port(), bytes);
    row("download, one session (Mbit/s)", dnT, dnD, "");
  }
  if (wanted("echo")) {
    Rtt rT = echoRtt(listen, rounds), rD = echoRtt(svc.port(), rounds);
    row("64-byte echo RTT p50 (us)", rT.p50, rD.p50, "");
    row("64-byte echo RTT p99 (us)", rT.p99, rD.p99, "");
    std::printf("%-34s %9.0f us\n", "echo p50 overhead over direct", rT.p50 - rD.p50);
  }
  bool exact = true;
  if (wanted("sessions")) {
    Concurrent cT = concurrent(listen, 100, sessionKiB * 1024), cD = concurrent(svc.port(), 100, sessionKiB * 1024);
    row("100 sessions aggregate (Mbit/s)", cT.mbps, cD.mbps, "");
    std::printf("%-34s %9d/100 %9d/100\n", "100 sessions byte-exact", cT.exact, cD.exact);
    exact = cT.exact == 100;
  }
  if (only.empty()) std::printf("%-34s %9ld KiB\n", "tunnel server peak RSS", peakRssKiB(server->pid()));

  client->terminate();
  server->terminate();
  client->wait();
  server->wait();
  return exact ? 0 : 1;
}
