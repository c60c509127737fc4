#pragma once
// A brake on key guessing, per client address. After a few failed key checks
// in a row an address is paused, the pause doubling with every further
// failure. While paused, its streams are refused at once without the key being
// compared: the client still gets the clear refusal (0xFF, then the end of
// the stream), nothing is held open for it, and a guess made during the pause
// tells the guesser nothing. A correct key ends the brake for its address.
//
// Each refusal used to be a line in server.log; while an address is braked
// its refusals are counted instead and reported in a summary line at most
// once per interval, so a flood leaves a bounded trace.
//
// Pure logic on the engine thread (no lock); the clock is injectable so tests
// drive time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velorift {

class RefusalBrake {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Settings {
    // Failed checks in a row before the first pause: enough for a person's
    // typos or a client's table of refusal cases, nothing for a guesser.
    int freeFailures = 10;
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds maxPause{60000};
    std::chrono::milliseconds forgetAfter{600000};  // no refusal this long: the address starts over
    std::chrono::milliseconds summaryEvery{10000};
    std::size_t maxAddresses = 4096;
  };

  struct Verdict {
    bool logLine = false;            // write the usual refusal line
    std::vector<std::string> notes;  // lines to log after it (brake engaged, summary)
  };

  RefusalBrake() : RefusalBrake(Settings{}) {}
  explicit RefusalBrake(Settings s, Now now = &Clock::now);

  // Before the key is compared: false while the address is paused (the
  // stream is then refused unchecked).
  bool mayCheck(const std::string& address);
  // A refused stream: `checked` when the key was compared and did not match.
  Verdict refused(const std::string& address, bool checked);
  // The key matched: the address starts over.
  void accepted(const std::string& address);

  // The brake's unit for a peer given as "host:port" or "[v6]:port": the
  // IPv4 address, or the /64 prefix of an IPv6 address (one host usually
  // holds a whole /64).
  static std::string addressOfText(const std::string& hostPort);

  std::size_t trackedAddresses() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;  // checked failures in a row
    Clock::time_point pausedUntil{};
    Clock::time_point lastSeen{};
    std::uint64_t unlogged = 0;  // refusals since the last summary, not logged one by one
  };

  Entry& entryFor(const std::string& address, Clock::time_point now);
  std::chrono::milliseconds pauseAfter(int failures) const;
  void maybeSummarize(Clock::time_point now, Verdict& v);

  Settings s_;
  Now now_;
  std::unordered_map<std::string, Entry> entries_;
  // Refusals not logged one by one since the summary interval began.
  std::uint64_t unlogged_ = 0;
  Clock::time_point intervalStart_{};
};

}  // namespace velorift
