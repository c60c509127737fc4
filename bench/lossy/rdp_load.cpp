// velorift-rdp-load: the remote-desktop stand-in for bench/lossy/run.sh.
//
//   Every mode takes --tcp-cc NAME: the congestion control of its sockets.
//
//   serve --listen ADDR:PORT
//       One thread per connection. A connection opens with a 16-byte request
//       (op, 7 bytes padding, little-endian u64 argument):
//         'B' n  send n bytes (a burst of screen updates), then wait for close
//         'S' 0  send until the peer closes (background load)
//         'E' n  interactive: answer every 64-byte request with n bytes
//         'M' o  mixed (bench/soak): a sequence of 16-byte commands on one
//                connection, every byte checkable by the peer:
//                  'B' n  send the next n bytes of the pattern (screen updates)
//                  'E' n  read a 64-byte request, answer it followed by the
//                         next n-64 bytes of the pattern (interactive;
//                         64 <= n <= 256 KiB)
//                  'C' n  read n bytes and send them back (a file copy up)
//                The pattern is kPatternBytes bytes of xorshift32 output
//                (seed 0x9E3779B9, top byte of each step), repeated; this
//                connection's stream of it starts at offset o.
//         'U' n  take n bytes from the client (an upload), then answer 8 bytes
//         'D' 0  take bytes until the peer closes (background load upward)
//       The padding may name the TCP congestion control for the server's
//       side of that connection (the client's --tcp-cc), so one server can
//       answer cubic and bbr clients alike.
//   bulk --connect ADDR:PORT --bytes N [--max-seconds S]
//       Times N bytes server->client; prints one "bulk ..." line.
//       With --up 1 the bytes go client->server instead.
//   rtt --connect ADDR:PORT [--seconds D] [--max-count N] [--resp B]
//       [--gap-ms G] [--background ADDR:PORT]
//       64-byte request / B-byte response latency, one request outstanding, G ms between a
//       response and the next request; with --background a second connection
//       pulls a continuous stream meanwhile (with --background-up 1 it pushes
//       one instead, client->server). Prints one "rtt ..." line
//       (bg_lost=1 when that stream ended early). --timeline FILE writes the
//       wall-clock time (ms) each response completed and its round trip.
//
// Benchmark tooling, Linux only, IPv4. Every loop is bounded by a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool parseAddr(const std::string& s, sockaddr_in& out) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port < 1 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

// Direct TCP runs with an explicit algorithm (cubic: what RDP over TCP gets on
// Windows) whatever the namespace default is.
std::string tcpCongestion;

bool setCongestion(int fd, const std::string& name = tcpCongestion) {
  if (name.empty()) return true;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) == 0;
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void setRecvTimeout(int fd, double seconds) {
  timeval tv{};
  seconds = std::max(seconds, 0.01);
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Request {
  char op = 0;
  uint64_t arg = 0;
  std::string cc;  // the client's TCP congestion control, empty: the server's own
};

void encode(const Request& r, uint8_t out[16]) {
  std::memset(out, 0, 16);
  out[0] = static_cast<uint8_t>(r.op);
  std::memcpy(out + 1, tcpCongestion.data(), std::min<size_t>(tcpCongestion.size(), 7));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(r.arg >> (8 * i));
}

Request decode(const uint8_t in[16]) {
  Request r;
  r.op = static_cast<char>(in[0]);
  for (int i = 1; i < 8 && in[i] != 0; ++i) r.cc += static_cast<char>(in[i]);
  for (int i = 0; i < 8; ++i) r.arg |= static_cast<uint64_t>(in[8 + i]) << (8 * i);
  return r;
}

constexpr size_t kReqBytes = 64;
constexpr uint64_t kMaxBulk = 1ULL << 34;
constexpr uint64_t kMaxResponse = 1 << 20;

// ---- server ----

// A prime length, so a reordering shows unless it moves bytes by a multiple of ~1 MB.
constexpr size_t kPatternBytes = 1000003;

const std::vector<uint8_t>& patternBlock() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(kPatternBytes);
    uint32_t x = 0x9E3779B9u;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return block;
}

void fillPattern(uint64_t offset, uint8_t* out, size_t n) {
  const auto& block = patternBlock();
  size_t at = static_cast<size_t>(offset % kPatternBytes);
  while (n > 0) {
    size_t take = std::min(n, kPatternBytes - at);
    std::memcpy(out, block.data() + at, take);
    out += take;
    n -= take;
    at = 0;
  }
}

void serveMixed(int fd, uint64_t offset) {
  std::vector<uint8_t> buf(256 * 1024);
  uint8_t hdr[16];
  while (readAll(fd, hdr, sizeof(hdr))) {
    const Request c = decode(hdr);
    bool ok = true;
    if (c.op == 'B' && c.arg <= kMaxBulk) {
      for (uint64_t left = c.arg; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        fillPattern(offset, buf.data(), n);
        ok = writeAll(fd, buf.data(), n);
        offset += n;
        left -= n;
      }
    } else if (c.op == 'E' && c.arg >= kReqBytes && c.arg <= buf.size()) {
      const size_t n = static_cast<size_t>(c.arg);
      ok = readAll(fd, buf.data(), kReqBytes);
      if (ok) {
        fillPattern(offset, buf.data() + kReqBytes, n - kReqBytes);
        offset += n - kReqBytes;
        ok = writeAll(fd, buf.data(), n);
      }
    } else if (c.op == 'C' && c.arg <= kMaxBulk) {
      for (uint64_t left = c.arg; ok && left > 0;) {
        ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), 0);
        if (r < 0 && errno == EINTR) continue;
        ok = r > 0 && writeAll(fd, buf.data(), static_cast<size_t>(r));
        if (ok) left -= static_cast<uint64_t>(r);
      }
    } else {
      ok = false;  // an unknown command ends the connection
    }
    if (!ok) break;
  }
}

void serveConnection(int fd) {
  setNoDelay(fd);
  setCongestion(fd);
  // Idle connections of a crashed client must not live forever.
  setRecvTimeout(fd, 120);
  uint8_t hdr[16];
  if (!readAll(fd, hdr, sizeof(hdr))) {
    ::close(fd);
    return;
  }
  Request r = decode(hdr);
  if (!r.cc.empty() && !setCongestion(fd, r.cc)) {
    ::close(fd);
    return;
  }
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  if (r.op == 'B' && r.arg <= kMaxBulk) {
    uint64_t left = r.arg;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!writeAll(fd, chunk.data(), n)) break;
      left -= n;
    }
    uint8_t sink[256];
    while (::recv(fd, sink, sizeof(sink), 0) > 0) {
    }
  } else if (r.op == 'U' && r.arg <= kMaxBulk) {
    uint64_t left = r.arg;
    while (left > 0) {
      ssize_t n = ::recv(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    if (left == 0) writeAll(fd, chunk.data(), 8);
  } else if (r.op == 'S') {
    while (writeAll(fd, chunk.data(), chunk.size())) {
    }
  } else if (r.op == 'D') {
    while (::recv(fd, chunk.data(), chunk.size(), 0) > 0) {
    }
  } else if (r.op == 'E' && r.arg >= 8 && r.arg <= kMaxResponse) {
    std::vector<uint8_t> resp(static_cast<size_t>(r.arg), 0xa5);
    uint8_t req[kReqBytes];
    while (readAll(fd, req, sizeof(req))) {
      std::memcpy(resp.data(), req, 8);  // echo the sequence number
      if (!writeAll(fd, resp.data(), resp.size())) break;
    }
  } else if (r.op == 'M') {
    serveMixed(fd, r.arg);
  }
  ::close(fd);
}

int serve(const sockaddr_in& addr) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (lfd >= 0 && !setCongestion(lfd)) {
    std::fprintf(stderr, "velorift-rdp-load: TCP_CONGESTION %s: %s\n", tcpCongestion.c_str(), std::strerror(errno));
    return 1;
  }
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("velorift-rdp-load: listen");
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("velorift-rdp-load: accept");
      return 1;
    }
    std::thread(serveConnection, fd).detach();
  }
}

// ---- clients ----

int connectTo(const sockaddr_in& addr, double timeoutSec) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setRecvTimeout(fd, timeoutSec);
  setNoDelay(fd);
  if (!setCongestion(fd)) {
    std::fprintf(stderr, "velorift-rdp-load: TCP_CONGESTION %s: %s\n", tcpCongestion.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Upload: n bytes client->server, timed until the server says it has them
// all (the sender's socket buffer does not count as delivered).
int upload(int fd, uint64_t bytes, double maxSeconds, Clock::time_point start) {
  std::vector<uint8_t> buf(256 * 1024, 0x3c);
  uint64_t sent = 0;
  while (sent < bytes && secondsSince(start) < maxSeconds) {
    setRecvTimeout(fd, std::max(0.01, maxSeconds - secondsSince(start)));
    if (!writeAll(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(bytes - sent, buf.size())))) break;
    sent += std::min<uint64_t>(bytes - sent, buf.size());
  }
  uint8_t done[8];
  setRecvTimeout(fd, std::max(0.01, maxSeconds - secondsSince(start)));
  const bool complete = sent == bytes && readAll(fd, done, sizeof(done));
  const double secs = secondsSince(start);
  ::close(fd);
  // When the cap hit, what the server took is unknown: the rate counts what
  // left this socket, an upper bound.
  std::printf("bulk bytes=%llu seconds=%.3f mbit=%.2f complete=%d up=1\n", static_cast<unsigned long long>(sent), secs,
              static_cast<double>(sent) * 8 / secs / 1e6, complete ? 1 : 0);
  return complete ? 0 : 3;
}

int bulk(const sockaddr_in& addr, uint64_t bytes, double maxSeconds, bool up) {
  int fd = connectTo(addr, maxSeconds);
  if (fd < 0) {
    std::printf("bulk error=connect\n");
    return 1;
  }
  uint8_t hdr[16];
  encode(Request{up ? 'U' : 'B', bytes, {}}, hdr);
  const auto start = Clock::now();
  if (!writeAll(fd, hdr, sizeof(hdr))) {
    std::printf("bulk error=send\n");
    ::close(fd);
    return 1;
  }
  if (up) return upload(fd, bytes, maxSeconds, start);
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  double firstByte = -1;
  while (got < bytes) {
    double left = maxSeconds - secondsSince(start);
    if (left <= 0) break;
    setRecvTimeout(fd, left);
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (firstByte < 0) firstByte = secondsSince(start);
    got += static_cast<uint64_t>(r);
  }
  const double secs = secondsSince(start);
  ::close(fd);
  std::printf("bulk bytes=%llu seconds=%.3f mbit=%.2f complete=%d first_byte_ms=%.1f\n",
              static_cast<unsigned long long>(got), secs, static_cast<double>(got) * 8 / secs / 1e6,
              got == bytes ? 1 : 0, firstByte * 1e3);
  return got == bytes ? 0 : 3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: the value at or below which p% of the samples lie.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double wallMs() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1e3;
}

int rtt(const sockaddr_in& addr, double seconds, size_t maxCount, size_t reqBytes, size_t respBytes, double gapMs,
        const sockaddr_in* background, bool backgroundUp, FILE* timeline) {
  std::atomic<bool> stopBg{false};
  std::atomic<bool> bgLost{false};
  std::atomic<uint64_t> bgBytes{0};
  std::thread bgThread;
  int bgFd = -1;
  const double limit = seconds + 30;  // a stalled response cannot hold the run beyond this
  if (background) {
    bgFd = connectTo(*background, 2);
    uint8_t hdr[16];
    encode(Request{backgroundUp ? 'D' : 'S', 0, {}}, hdr);
    if (bgFd < 0 || !writeAll(bgFd, hdr, sizeof(hdr))) {
      std::printf("rtt error=background-connect\n");
      return 1;
    }
    bgThread = std::thread([&] {
      std::vector<uint8_t> buf(256 * 1024, 0x5a);
      const auto start = Clock::now();
      while (!stopBg.load() && secondsSince(start) < limit + 5) {
        setRecvTimeout(bgFd, 0.5);
        ssize_t r = backgroundUp ? ::send(bgFd, buf.data(), buf.size(), MSG_NOSIGNAL)
                                 : ::recv(bgFd, buf.data(), buf.size(), 0);
        if (r > 0) bgBytes.fetch_add(static_cast<uint64_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          bgLost.store(true);
          break;
        }
      }
    });
  }
  auto finishBg = [&] {
    if (!background) return;
    stopBg.store(true);
    bgThread.join();
    ::close(bgFd);
  };

  int fd = connectTo(addr, 10);
  std::vector<uint8_t> req(std::max<size_t>(reqBytes, 8), 0x11), resp(respBytes);
  uint8_t hdr[16];
  encode(Request{'E', respBytes, {}}, hdr);
  if (fd < 0 || !writeAll(fd, hdr, sizeof(hdr))) {
    std::printf("rtt error=connect\n");
    finishBg();
    return 1;
  }
  // The first exchange carries session setup (for the tunnel a new stream and
  // the server's TCP connect); with load it also lets the bulk flow ramp up.
  if (!writeAll(fd, req.data(), req.size()) || !readAll(fd, resp.data(), resp.size())) {
    std::printf("rtt error=warmup\n");
    ::close(fd);
    finishBg();
    return 1;
  }
  if (background) std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> samples;
  const auto start = Clock::now();
  const uint64_t bgStart = bgBytes.load();
  bool failed = false;
  for (uint64_t seq = 1; samples.size() < maxCount && secondsSince(start) < seconds; ++seq) {
    std::memcpy(req.data(), &seq, 8);
    setRecvTimeout(fd, std::max(1.0, limit - secondsSince(start)));
    const auto t0 = Clock::now();
    if (!writeAll(fd, req.data(), req.size()) || !readAll(fd, resp.data(), resp.size())) {
      failed = true;
      break;
    }
    samples.push_back(secondsSince(t0) * 1e3);
    if (timeline) std::fprintf(timeline, "%.3f %.1f\n", wallMs(), samples.back());
    uint64_t echoed;
    std::memcpy(&echoed, resp.data(), 8);
    if (echoed != seq) {
      failed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(gapMs * 1e3)));
  }
  const double elapsed = secondsSince(start);
  const uint64_t bgDuring = bgBytes.load() - bgStart;
  ::close(fd);
  finishBg();
  double mean = 0;
  for (double s : samples) mean += s;
  if (!samples.empty()) mean /= static_cast<double>(samples.size());
  std::printf("rtt n=%zu p50=%.1f p95=%.1f p99=%.1f p999=%.1f max=%.1f mean=%.1f bg_mbit=%.2f%s%s\n", samples.size(),
              percentile(samples, 50), percentile(samples, 95), percentile(samples, 99), percentile(samples, 99.9),
              samples.empty() ? NAN : *std::max_element(samples.begin(), samples.end()), mean,
              background ? static_cast<double>(bgDuring) * 8 / elapsed / 1e6 : 0.0, failed ? " error=exchange" : "",
              bgLost.load() ? " bg_lost=1" : "");
  return failed ? 3 : 0;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "velorift-rdp-load: %s\n"
               "usage: velorift-rdp-load MODE ... [--tcp-cc ALGORITHM]\n"
               "       velorift-rdp-load serve --listen ADDR:PORT\n"
               "       velorift-rdp-load bulk --connect ADDR:PORT --bytes N [--max-seconds S] [--up 1]\n"
               "       velorift-rdp-load rtt --connect ADDR:PORT [--seconds D] [--max-count N] [--resp B]\n"
               "                             [--gap-ms G] [--background ADDR:PORT [--background-up 1]]\n"
               "                             [--timeline FILE]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage("missing mode");
  const std::string mode = argv[1];
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage("bad argument " + a);
    opts[a.substr(2)] = argv[++i];
  }
  auto num = [&](const char* key, double def, double lo, double hi, bool& ok) {
    auto it = opts.find(key);
    if (it == opts.end()) return def;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == nullptr || *end != '\0' || !(v >= lo && v <= hi)) ok = false;
    return v;
  };
  bool ok = true;
  if (opts.count("tcp-cc")) tcpCongestion = opts["tcp-cc"];
  sockaddr_in addr{};
  if (mode == "serve") {
    if (!parseAddr(opts["listen"], addr)) return usage("--listen ADDR:PORT is required");
    return serve(addr);
  }
  if (!parseAddr(opts["connect"], addr)) return usage("--connect ADDR:PORT is required");
  if (mode == "bulk") {
    double bytes = num("bytes", 0, 1, static_cast<double>(kMaxBulk), ok);
    double maxSeconds = num("max-seconds", 60, 0.1, 3600, ok);
    double up = num("up", 0, 0, 1, ok);
    if (!ok || bytes < 1) return usage("bad --bytes, --max-seconds or --up");
    return bulk(addr, static_cast<uint64_t>(bytes), maxSeconds, up > 0);
  }
  if (mode == "rtt") {
    double seconds = num("seconds", 5, 0.1, 600, ok);
    double maxCount = num("max-count", 1000, 1, 1e6, ok);
    double respBytes = num("resp", 4096, 8, static_cast<double>(kMaxResponse), ok);
    double gapMs = num("gap-ms", 10, 0, 10000, ok);
    if (!ok) return usage("bad numeric option");
    sockaddr_in bg{};
    bool haveBg = opts.count("background") != 0;
    if (haveBg && !parseAddr(opts["background"], bg)) return usage("bad --background");
    const bool bgUp = num("background-up", 0, 0, 1, ok) > 0;
    if (!ok) return usage("bad --background-up");
    FILE* timeline = nullptr;
    if (opts.count("timeline")) {
      timeline = std::fopen(opts["timeline"].c_str(), "w");
      if (timeline == nullptr) return usage("cannot write --timeline " + opts["timeline"]);
      std::setvbuf(timeline, nullptr, _IOLBF, 0);
    }
    const int rc = rtt(addr, seconds, static_cast<size_t>(maxCount), kReqBytes, static_cast<size_t>(respBytes), gapMs,
                       haveBg ? &bg : nullptr, bgUp, timeline);
    if (timeline) std::fclose(timeline);
    return rc;
  }
  return usage("unknown mode " + mode);
}
