// velorift-link-emulator: a user-space stand-in for netem. Opens two TUN
// devices (each one created inside its own network namespace when --netns-a /
// --netns-b are given) and forwards IP packets between them. Per direction:
// random loss (seeded, reproducible), optional Gilbert-Elliott burst loss, a
// rate limit with a bounded drop-tail queue, then a fixed one-way delay.
// A burst is a span of link time, not of packets: it lasts a geometric number
// of slots (one full-size packet's time at --rate-mbit by default) and ends
// when that time has passed or that many packets have met it, whichever comes
// first. At full rate a burst takes the same packets as a per-packet chain;
// a sender that has backed off to a probe every few seconds meets a burst of
// a few milliseconds at most once, as on a real link.
// Tests can also drop chosen packets (--drop-ab/--drop-ba, counted from 1 per
// direction) and black out both directions for a while once a->b has carried
// a given number of packets (--blackout); both are deterministic.
// --block-udp-port drops every UDP datagram from or to one port, both
// directions, as a network that blocks UDP does (silently: no ICMP back), so
// the tunnel's client has to take its TLS/TCP path across the same link.
// SIGUSR2 takes the link down (both directions drop everything) and the next
// SIGUSR2 brings it back; each change is logged on stdout with the wall-clock
// time ("outage on at MS" / "outage off at MS ..." with what each direction
// dropped meanwhile, and of that what it sent after the outage's first
// second, when only timers still send), for bench/lossy/outage.sh.
//
// Benchmark tooling for bench/lossy/run.sh, Linux only. Single thread; exits
// on SIGINT/SIGTERM or after --max-seconds and prints per-direction counters;
// SIGUSR1 prints the counters and the current state and carries on.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ns = std::chrono::nanoseconds;

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t stateRequested = 0;
volatile sig_atomic_t outageToggles = 0;
void onSignal(int) { stopRequested = 1; }
void onStateSignal(int) { stateRequested = 1; }
void onOutageSignal(int) { outageToggles = outageToggles + 1; }

double wallMs() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1e3;
}

double ms(Ns d) { return static_cast<double>(d.count()) / 1e6; }

struct DirectionConfig {
  double lossPercent = 0;    // uniform random loss
  bool burst = false;        // Gilbert-Elliott on top of the uniform loss
  double geGoodToBad = 0;    // per packet met in the good state, percent
  double geBadToGood = 0;    // per slot of the bad state, percent
  double geLossBad = 100;    // loss while in the bad state, percent
  int64_t geSlotNs = 0;      // the bad state's unit of time
  int64_t delayNs = 0;       // one-way propagation delay
  double rateBitsPerSec = 0;  // 0: no rate limit
  size_t queueBytes = 0;      // drop-tail limit of the rate limiter's backlog
  std::vector<std::pair<uint64_t, uint64_t>> dropRanges;  // packet ordinals, inclusive
  int blockUdpPort = 0;       // 0: UDP passes
};

// Both directions drop everything from the moment a->b admits its packet
// number `atPacket` until `lengthNs` later.
struct Blackout {
  uint64_t atPacket = 0;  // 0: none
  int64_t lengthNs = 0;
  bool started = false;
  Clock::time_point until{};
};

// The link toggled down by SIGUSR2.
struct LinkDown {
  bool down = false;
  Clock::time_point since{};
};

struct Counters {
  uint64_t packetsIn = 0, bytesIn = 0;
  uint64_t randomDrops = 0, burstDrops = 0, queueDrops = 0, forcedDrops = 0, udpBlocked = 0;
  uint64_t delivered = 0, bytesDelivered = 0, writeErrors = 0;
  int64_t maxBacklogNs = 0;
  uint64_t bursts = 0, burstPacketsMax = 0;  // bad periods, most packets one of them met
  Ns burstLongest{0};  // the longest bad period as it ended (by time or by packets)
};

struct InFlight {
  Clock::time_point deliverAt;
  std::vector<uint8_t> packet;
};

class Direction {
 public:
  Direction(const char* name, DirectionConfig cfg, uint64_t seed, Blackout* blackout, bool triggersBlackout)
      : name_(name),
        cfg_(cfg),
        lossRng_(seed),
        burstRng_(seed ^ 0x6275727374ULL),
        lengthRng_(seed ^ 0x6c656e677468ULL),
        blackout_(blackout),
        triggersBlackout_(triggersBlackout) {}

  // A packet read from the input device at `now`: dropped or scheduled.
  void admit(const uint8_t* data, size_t len, Clock::time_point now) {
    ++c_.packetsIn;
    c_.bytesIn += len;
    lastIn_ = now;
    if (linkDown_ != nullptr && linkDown_->down) {
      ++outagePackets_;
      outageBytes_ += len;
      if (now - linkDown_->since >= std::chrono::seconds(1)) {
        ++outageLatePackets_;
        outageLateBytes_ += len;
      }
      return;
    }
    if (cfg_.blockUdpPort != 0 && isUdpOfPort(data, len, cfg_.blockUdpPort)) {
      ++c_.udpBlocked;
      return;
    }
    if (forcedDrop(now)) {
      ++c_.forcedDrops;
      return;
    }
    // Every packet draws the same numbers whatever the state, so random
    // losses and the packets that start a burst depend on the packet
    // sequence alone; how many packets a burst takes depends on their timing.
    const double startDraw = uniform(burstRng_), badLossDraw = uniform(burstRng_);
    const double randomDraw = uniform(lossRng_);
    if (cfg_.burst && inBurst(now, startDraw) && badLossDraw < cfg_.geLossBad) {
      ++c_.burstDrops;
      return;
    }
    if (cfg_.lossPercent > 0 && randomDraw < cfg_.lossPercent) {
      ++c_.randomDrops;
      return;
    }
    Clock::time_point departAt = now;
    if (cfg_.rateBitsPerSec > 0) {
      const int64_t serialize = static_cast<int64_t>(static_cast<double>(len) * 8e9 / cfg_.rateBitsPerSec);
      const Clock::time_point start = std::max(now, linkFreeAt_);
      const int64_t backlogNs = std::chrono::duration_cast<Ns>(start - now).count();
      const double backlogBytes = static_cast<double>(backlogNs) * cfg_.rateBitsPerSec / 8e9;
      if (backlogBytes + static_cast<double>(len) > static_cast<double>(cfg_.queueBytes)) {
        ++c_.queueDrops;
        return;
      }
      if (backlogNs > c_.maxBacklogNs) c_.maxBacklogNs = backlogNs;
      linkFreeAt_ = start + Ns(serialize);
      departAt = linkFreeAt_;
    }
    // Constant delay after a FIFO link keeps delivery times in order.
    queue_.push_back(InFlight{departAt + Ns(cfg_.delayNs), std::vector<uint8_t>(data, data + len)});
  }

  // Writes every packet due by `now` to the output device.
  void deliverDue(int outFd, Clock::time_point now) {
    while (!queue_.empty() && queue_.front().deliverAt <= now) {
      const auto& p = queue_.front().packet;
      ssize_t n = ::write(outFd, p.data(), p.size());
      if (n == static_cast<ssize_t>(p.size())) {
        ++c_.delivered;
        lastOut_ = now;
        c_.bytesDelivered += p.size();
      } else {
        ++c_.writeErrors;  // the kernel refused it: a loss like any other
      }
      queue_.pop_front();
    }
  }

  bool hasNext() const { return !queue_.empty(); }
  Clock::time_point next() const { return queue_.front().deliverAt; }

  // One line for someone watching a stall: what is held, what the loss
  // state is, when traffic last passed.
  void printState(Clock::time_point now) const {
    char burst[96] = "off";
    if (cfg_.burst && badState_ && !burstOver(now)) {
      std::snprintf(burst, sizeof(burst), "bad for %.2f ms or %llu packets more", ms(badStart_ + badLength_ - now),
                    static_cast<unsigned long long>(badSlots_ - badPackets_));
    } else if (cfg_.burst) {
      std::snprintf(burst, sizeof(burst), "good");
    }
    auto ago = [&](Clock::time_point t) { return t == Clock::time_point{} ? -1.0 : ms(now - t); };
    std::fprintf(stderr,
                 "state %s: burst %s | queued %zu pkts, link busy %.1f ms more | last packet in %.0f ms ago, "
                 "last delivered %.0f ms ago (-1: never)\n",
                 name_, burst, queue_.size(), std::max(0.0, ms(linkFreeAt_ - now)), ago(lastIn_), ago(lastOut_));
  }

  // `prefix` keeps a mid-run report apart from the final counters.
  void print(bool withForced, const char* prefix = "") const {
    std::string forced =
        withForced ? ", forced " + std::to_string(static_cast<unsigned long long>(c_.forcedDrops)) : "";
    if (cfg_.blockUdpPort != 0) {
      forced += ", udp blocked " + std::to_string(static_cast<unsigned long long>(c_.udpBlocked));
    }
    std::fprintf(stderr,
                 "%s%s: in %llu pkts %llu B | dropped random %llu, burst %llu, queue %llu%s | delivered %llu pkts "
                 "%llu B | write errors %llu | max backlog %.1f ms | bursts %llu, longest %llu pkts / %.2f ms\n",
                 prefix, name_, static_cast<unsigned long long>(c_.packetsIn), static_cast<unsigned long long>(c_.bytesIn),
                 static_cast<unsigned long long>(c_.randomDrops), static_cast<unsigned long long>(c_.burstDrops),
                 static_cast<unsigned long long>(c_.queueDrops), forced.c_str(), static_cast<unsigned long long>(c_.delivered),
                 static_cast<unsigned long long>(c_.bytesDelivered), static_cast<unsigned long long>(c_.writeErrors),
                 static_cast<double>(c_.maxBacklogNs) / 1e6, static_cast<unsigned long long>(c_.bursts),
                 static_cast<unsigned long long>(c_.burstPacketsMax), ms(c_.burstLongest));
  }

  // While the link is down every packet is dropped (and counted apart).
  void setLinkDown(const LinkDown* down) { linkDown_ = down; }
  // What the last outage took from this direction, then starts afresh.
  std::string takeOutageCounts() {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%s %llu pkts %llu B (after 1 s: %llu pkts %llu B)", name_,
                  static_cast<unsigned long long>(outagePackets_), static_cast<unsigned long long>(outageBytes_),
                  static_cast<unsigned long long>(outageLatePackets_),
                  static_cast<unsigned long long>(outageLateBytes_));
    outagePackets_ = outageBytes_ = outageLatePackets_ = outageLateBytes_ = 0;
    return buf;
  }

 private:
  // IPv4 only: the benchmark's namespaces have IPv6 switched off. A later
  // fragment carries no ports; QUIC sets DF, so there are none to miss.
  static bool isUdpOfPort(const uint8_t* p, size_t len, int port) {
    if (len < 20 || (p[0] >> 4) != 4 || p[9] != 17) return false;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + 4 || (((p[6] & 0x1f) << 8) | p[7]) != 0) return false;
    const int src = (p[ihl] << 8) | p[ihl + 1], dst = (p[ihl + 2] << 8) | p[ihl + 3];
    return src == port || dst == port;
  }

  static double uniform(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 100.0)(rng); }

  bool burstOver(Clock::time_point now) const {
    return now - badStart_ >= badLength_ || badPackets_ >= badSlots_;
  }

  // Whether the packet met at `now` falls in a bad period; it counts against
  // the period's packets.
  bool inBurst(Clock::time_point now, double startDraw) {
    if (badState_ && burstOver(now)) {
      badState_ = false;
      const Ns lasted = std::min<Ns>(now - badStart_, badLength_);
      c_.burstLongest = std::max(c_.burstLongest, lasted);
      c_.burstPacketsMax = std::max(c_.burstPacketsMax, badPackets_);
    }
    if (!badState_ && startDraw < cfg_.geGoodToBad) {
      // Slots until the state turns good again: geometric, at least one.
      badSlots_ = 1 + std::geometric_distribution<uint64_t>(cfg_.geBadToGood / 100.0)(lengthRng_);
      badLength_ = Ns(static_cast<int64_t>(badSlots_) * cfg_.geSlotNs);
      badStart_ = now;
      badPackets_ = 0;
      badState_ = true;
      ++c_.bursts;
    }
    if (!badState_) return false;
    ++badPackets_;
    return true;
  }

  // Chosen packets and the blackout; c_.packetsIn is this packet's ordinal.
  bool forcedDrop(Clock::time_point now) {
    for (const auto& [first, last] : cfg_.dropRanges) {
      if (c_.packetsIn >= first && c_.packetsIn <= last) return true;
    }
    if (blackout_ == nullptr || blackout_->atPacket == 0) return false;
    if (triggersBlackout_ && !blackout_->started && c_.packetsIn == blackout_->atPacket) {
      blackout_->started = true;
      blackout_->until = now + Ns(blackout_->lengthNs);
    }
    return blackout_->started && now < blackout_->until;
  }

  const char* name_;
  DirectionConfig cfg_;
  std::mt19937_64 lossRng_, burstRng_, lengthRng_;
  Blackout* blackout_;
  bool triggersBlackout_;
  const LinkDown* linkDown_ = nullptr;
  uint64_t outagePackets_ = 0, outageBytes_ = 0, outageLatePackets_ = 0, outageLateBytes_ = 0;
  bool badState_ = false;
  Clock::time_point badStart_{};
  Ns badLength_{0};
  uint64_t badSlots_ = 0, badPackets_ = 0;
  Clock::time_point lastIn_{}, lastOut_{};
  Clock::time_point linkFreeAt_{};
  std::deque<InFlight> queue_;
  Counters c_;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "velorift-link-emulator: %s\n"
               "usage: velorift-link-emulator --tun-a NAME --tun-b NAME [--netns-a PATH] [--netns-b PATH]\n"
               "         [--delay-ms MS] [--delay-ab-ms MS] [--delay-ba-ms MS]\n"
               "         [--loss PCT] [--loss-ab PCT] [--loss-ba PCT] [--burst P_GB,P_BG,LOSS_BAD[,SLOT_US]]\n"
               "         [--rate-mbit R] [--queue-bytes N (default: one bandwidth-delay product)]\n"
               "         [--seed N] [--max-seconds S]\n"
               "         [--drop-ab LIST] [--drop-ba LIST] (packet numbers from 1, e.g. 1,3,10-12)\n"
               "         [--blackout N,MS] (both directions drop all for MS once a->b admits packet N)\n"
               "         [--block-udp-port P] (every IPv4 UDP datagram from or to port P dropped, both ways)\n"
               "  a->b is traffic entering tun-a (sent by namespace a), delivered out of tun-b.\n"
               "  --burst: percent chance per packet that a bad period starts, percent chance per slot that it\n"
               "  ends, percent loss within it; a slot is SLOT_US microseconds (default: 1500 bytes at\n"
               "  --rate-mbit). A bad period ends after its slots' time or after as many packets.\n"
               "  SIGUSR1 prints counters and state; SIGUSR2 takes the link down, the next brings it back.\n",
               why.c_str());
  return 2;
}

bool parseDouble(const std::string& s, double& out, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || errno != 0 || end == nullptr || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

// "1,3,10-12" -> inclusive ranges of packet ordinals (from 1).
bool parseDropList(const std::string& s, std::vector<std::pair<uint64_t, uint64_t>>& out) {
  out.clear();
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned long long first = 0, last = 0;
    int used = 0;
    const int whole = static_cast<int>(item.size());
    const bool range = std::sscanf(item.c_str(), "%llu-%llu%n", &first, &last, &used) == 2 && used == whole;
    if (!range) {
      used = 0;
      if (std::sscanf(item.c_str(), "%llu%n", &first, &used) != 1 || used != whole) return false;
      last = first;
    }
    if (first == 0 || last < first) return false;
    out.emplace_back(first, last);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !out.empty();
}

// Enters the namespace at `path` (if any) and creates the TUN device there;
// the fd keeps working after we move on to another namespace.
int openTun(const std::string& name, const std::string& netnsPath, std::string& err) {
  if (!netnsPath.empty()) {
    int nsFd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      err = "open " + netnsPath + ": " + std::strerror(errno);
      return -1;
    }
    int rc = ::setns(nsFd, CLONE_NEWNET);
    int saved = errno;
    ::close(nsFd);
    if (rc != 0) {
      err = "setns " + netnsPath + ": " + std::strerror(saved);
      return -1;
    }
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) {
    err = "device name too long: " + name;
    ::close(fd);
    return -1;
  }
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    err = "TUNSETIFF " + name + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tunA, tunB, nsA, nsB;
  double delayMs = 0, delayAb = -1, delayBa = -1, loss = 0, lossAb = -1, lossBa = -1;
  double rateMbit = 0, queueBytes = 0, seed = 1, maxSeconds = 600;
  bool burst = false;
  double geGb = 0, geBg = 0, geLoss = 100, geSlotUs = 0;
  std::vector<std::pair<uint64_t, uint64_t>> dropAb, dropBa;
  Blackout blackout;
  double blockUdpPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + a);
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--tun-a") tunA = v;
    else if (a == "--tun-b") tunB = v;
    else if (a == "--netns-a") nsA = v;
    else if (a == "--netns-b") nsB = v;
    else if (a == "--delay-ms") ok = parseDouble(v, delayMs, 0, 10000);
    else if (a == "--delay-ab-ms") ok = parseDouble(v, delayAb, 0, 10000);
    else if (a == "--delay-ba-ms") ok = parseDouble(v, delayBa, 0, 10000);
    else if (a == "--loss") ok = parseDouble(v, loss, 0, 100);
    else if (a == "--loss-ab") ok = parseDouble(v, lossAb, 0, 100);
    else if (a == "--loss-ba") ok = parseDouble(v, lossBa, 0, 100);
    else if (a == "--rate-mbit") ok = parseDouble(v, rateMbit, 0, 100000);
    else if (a == "--queue-bytes") ok = parseDouble(v, queueBytes, 1600, 1e9);
    else if (a == "--seed") ok = parseDouble(v, seed, 0, 1e15);
    else if (a == "--max-seconds") ok = parseDouble(v, maxSeconds, 0.1, 86400);
    else if (a == "--drop-ab") ok = parseDropList(v, dropAb);
    else if (a == "--drop-ba") ok = parseDropList(v, dropBa);
    else if (a == "--block-udp-port") {
      ok = parseDouble(v, blockUdpPort, 1, 65535) && blockUdpPort == static_cast<int>(blockUdpPort);
    }
    else if (a == "--blackout") {
      unsigned long long at = 0;
      double ms = 0;
      int used = 0;
      ok = std::sscanf(v.c_str(), "%llu,%lf%n", &at, &ms, &used) == 2 && used == static_cast<int>(v.size()) &&
           at > 0 && ms > 0 && ms <= 60000;
      blackout.atPacket = at;
      blackout.lengthNs = static_cast<int64_t>(ms * 1e6);
    } else if (a == "--burst") {
      int used = 0;
      const int n = std::sscanf(v.c_str(), "%lf,%lf,%lf%n,%lf%n", &geGb, &geBg, &geLoss, &used, &geSlotUs, &used);
      burst = (n == 3 || n == 4) && used == static_cast<int>(v.size()) && geGb >= 0 && geGb <= 100 && geBg > 0 &&
              geBg <= 100 && geLoss >= 0 && geLoss <= 100 && (n == 3 || (geSlotUs > 0 && geSlotUs <= 1e6));
      ok = burst;
    } else {
      return usage("unknown argument " + a);
    }
    if (!ok) return usage("bad value for " + a + ": " + v);
  }
  if (tunA.empty() || tunB.empty()) return usage("--tun-a and --tun-b are required");
  if (burst && geSlotUs <= 0) {
    if (rateMbit <= 0) return usage("--burst needs --rate-mbit or a SLOT_US");
    geSlotUs = 1500 * 8 / rateMbit;  // microseconds for a full-size packet
  }

  DirectionConfig ab, ba;
  ab.delayNs = static_cast<int64_t>((delayAb >= 0 ? delayAb : delayMs) * 1e6);
  ba.delayNs = static_cast<int64_t>((delayBa >= 0 ? delayBa : delayMs) * 1e6);
  ab.lossPercent = lossAb >= 0 ? lossAb : loss;
  ba.lossPercent = lossBa >= 0 ? lossBa : loss;
  ab.dropRanges = dropAb;
  ba.dropRanges = dropBa;
  ab.blockUdpPort = ba.blockUdpPort = static_cast<int>(blockUdpPort);
  const bool forcing = !dropAb.empty() || !dropBa.empty() || blackout.atPacket != 0;
  for (DirectionConfig* d : {&ab, &ba}) {
    d->burst = burst;
    d->geGoodToBad = geGb;
    d->geBadToGood = geBg;
    d->geLossBad = geLoss;
    d->geSlotNs = static_cast<int64_t>(geSlotUs * 1e3);
    d->rateBitsPerSec = rateMbit * 1e6;
    if (queueBytes > 0) {
      d->queueBytes = static_cast<size_t>(queueBytes);
    } else {
      // One bandwidth-delay product of the round trip, at least a few packets.
      double rttSec = static_cast<double>(ab.delayNs + ba.delayNs) / 1e9;
      d->queueBytes = std::max<size_t>(static_cast<size_t>(d->rateBitsPerSec / 8 * rttSec), 16 * 1500);
    }
  }

  // Timer slack would add up to 50 us to every wake-up.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onStateSignal;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onOutageSignal;
  ::sigaction(SIGUSR2, &sa, nullptr);
  // Held back except inside ppoll, so a request that lands just before the
  // wait still ends it at once.
  sigset_t held, waitMask;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &held, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGUSR1);
  sigdelset(&waitMask, SIGUSR2);

  // Remember where we started so the second device is not created inside a's
  // namespace when b has none of its own.
  int homeNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string err;
  int fdA = openTun(tunA, nsA, err);
  if (fdA >= 0 && homeNs >= 0) ::setns(homeNs, CLONE_NEWNET);
  int fdB = fdA < 0 ? -1 : openTun(tunB, nsB, err);
  if (homeNs >= 0) ::close(homeNs);
  if (fdA < 0 || fdB < 0) {
    std::fprintf(stderr, "velorift-link-emulator: %s\n", err.c_str());
    return 1;
  }

  Direction dirAb("a->b", ab, static_cast<uint64_t>(seed), &blackout, true);
  Direction dirBa("b->a", ba, static_cast<uint64_t>(seed) + 0x9e3779b97f4a7c15ULL, &blackout, false);
  std::fprintf(stderr,
               "velorift-link-emulator: %s <-> %s, delay %.1f/%.1f ms, loss %.2f/%.2f %%, rate %.1f Mbit/s, queue %zu "
               "B%s%s\n",
               tunA.c_str(), tunB.c_str(), static_cast<double>(ab.delayNs) / 1e6,
               static_cast<double>(ba.delayNs) / 1e6, ab.lossPercent, ba.lossPercent, rateMbit, ab.queueBytes,
               burst ? (", burst loss on, slot " + std::to_string(geSlotUs) + " us").c_str() : "",
               blockUdpPort > 0 ? (", UDP port " + std::to_string(static_cast<int>(blockUdpPort)) + " blocked").c_str()
                                : "");
  LinkDown linkDown;
  sig_atomic_t outageSeen = 0;
  dirAb.setLinkDown(&linkDown);
  dirBa.setLinkDown(&linkDown);
  std::printf("ready\n");
  std::fflush(stdout);

  const Clock::time_point deadline = Clock::now() + Ns(static_cast<int64_t>(maxSeconds * 1e9));
  std::vector<uint8_t> buf(65536);
  struct pollfd pfds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  while (!stopRequested) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    Clock::time_point wake = deadline;
    if (dirAb.hasNext()) wake = std::min(wake, dirAb.next());
    if (dirBa.hasNext()) wake = std::min(wake, dirBa.next());
    int64_t waitNs = std::max<int64_t>(0, std::chrono::duration_cast<Ns>(wake - now).count());
    struct timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    int rc = ::ppoll(pfds, 2, &ts, &waitMask);
    if (rc < 0 && errno != EINTR) {
      std::perror("velorift-link-emulator: ppoll");
      break;
    }
    while (outageSeen != outageToggles) {
      ++outageSeen;
      linkDown.down = !linkDown.down;
      linkDown.since = Clock::now();
      if (linkDown.down) {
        std::printf("outage on at %.3f\n", wallMs());
      } else {
        const std::string ab = dirAb.takeOutageCounts(), ba = dirBa.takeOutageCounts();
        std::printf("outage off at %.3f dropped %s, %s\n", wallMs(), ab.c_str(), ba.c_str());
      }
      std::fflush(stdout);
    }
    now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      Direction& d = i == 0 ? dirAb : dirBa;
      // Bounded drain so one busy direction cannot starve the other's timers.
      for (int k = 0; k < 256; ++k) {
        ssize_t n = ::read(pfds[i].fd, buf.data(), buf.size());
        if (n <= 0) break;
        d.admit(buf.data(), static_cast<size_t>(n), now);
      }
    }
    now = Clock::now();
    dirAb.deliverDue(fdB, now);
    dirBa.deliverDue(fdA, now);
    if (stateRequested) {
      stateRequested = 0;
      dirAb.print(forcing, "state ");
      dirBa.print(forcing, "state ");
      dirAb.printState(now);
      dirBa.printState(now);
      if (blackout.started) {
        std::fprintf(stderr, "state blackout: %s\n", now < blackout.until ? "on" : "over");
      }
    }
  }
  dirAb.print(forcing);
  dirBa.print(forcing);
  ::close(fdA);
  ::close(fdB);
  return 0;
}
