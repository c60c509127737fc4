// Loopback benchmark of the tunnel against direct TCP, measured in the same
// run: single-session throughput each way, 64-byte echo round trips, 100
// concurrent sessions, and the tunnel server's peak RSS.
//
//   velorift-bench [--bytes MiB] [--rounds N] [--session-kib K] [--cc cubic|bbr|bbr2|reno] [--rtt-only 1]
//
// The local service reads one mode byte per connection: 'S' sink (8-byte
// length, then that many bytes, answered by one byte), 'R' source (8-byte
// length, answered by that many bytes), 'E' echo.
#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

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
    std::vector<char> buf(256 * 1024);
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256, sessionKiB = 2048;
  int rounds = 5000;
  std::string cc;
  bool rttOnly = false;  // profiling the round trip: skip the bulk figures
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--session-kib") sessionKiB = std::stoull(argv[i + 1]);
    else if (a == "--cc") cc = argv[i + 1];
    else if (a == "--rtt-only") rttOnly = std::string(argv[i + 1]) != "0";
  }
  std::string dir = argv[0];
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "./";

  Service svc;
  const uint16_t udp = freePort(true), listen = freePort(false);
  const std::string key = "bench-key-0123456789";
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
  if (!rttOnly) {
    double upT = upload(listen, bytes), upD = upload(svc.port(), bytes);
    row("upload, one session (Mbit/s)", upT, upD, "");
    double dnT = download(listen, bytes), dnD = download(svc.port(), bytes);
    row("download, one session (Mbit/s)", dnT, dnD, "");
  }
  Rtt rT = echoRtt(listen, rounds), rD = echoRtt(svc.port(), rounds);
  row("64-byte echo RTT p50 (us)", rT.p50, rD.p50, "");
  row("64-byte echo RTT p99 (us)", rT.p99, rD.p99, "");
  std::printf("%-34s %9.0f us\n", "echo p50 overhead over direct", rT.p50 - rD.p50);
  if (rttOnly) {
    client->terminate();
    server->terminate();
    client->wait();
    server->wait();
    return 0;
  }
  Concurrent cT = concurrent(listen, 100, sessionKiB * 1024), cD = concurrent(svc.port(), 100, sessionKiB * 1024);
  row("100 sessions aggregate (Mbit/s)", cT.mbps, cD.mbps, "");
  std::printf("%-34s %9d/100 %9d/100\n", "100 sessions byte-exact", cT.exact, cD.exact);
  std::printf("%-34s %9ld KiB\n", "tunnel server peak RSS", peakRssKiB(server->pid()));

  client->terminate();
  server->terminate();
  client->wait();
  server->wait();
  return cT.exact == 100 ? 0 : 1;
}
