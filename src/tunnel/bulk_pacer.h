#pragma once
// Spreads bulk data over time while the in-flight cap holds (inflight_cap.h).
// ngtcp2 0.12's BBR takes every write call without stream data while its
// window has room for an application-limited moment, and so takes the whole
// time the cap holds bulk back: it never leaves Startup, and its pacing
// stays at the start-up rate (2.885 x the initial window per millisecond,
// about 340 Mbit/s). Whenever the cap opened after a pause (BBR's ProbeRTT,
// every ten seconds) a round trip's worth went out in one burst: 580 KB in
// 14 ms at 100 Mbit/s, 47 ms of queue in front of every answer (measured).
// So bulk goes at kGain x the cap's rate (StreamScheduler passes its
// delivered rate, or its window per minimum round trip where that is more),
// with a burst of at most a millisecond's worth (kBurstPackets at the
// least); small streams, ACKs and retransmissions are not paced here. Only
// while the bytes in flight are a burst or more below the cap: near it the
// ACKs that free room are the clock, and pacing there too gave the same
// latency but now and then twice the CPU per GiB (fewer packets per send).
// Pure arithmetic; StreamScheduler feeds it the time and the cap's rate.
#include <cstdint>

namespace velorift {

class BulkPacer {
 public:
  static constexpr double kGain = 1.25;
  static constexpr uint64_t kBurstPackets = 4;

  // At the start of a writer pass at `now` (ns): the rate to pace to
  // (bytes/s; 0: not paced) and the packet size.
  void refill(uint64_t now, uint64_t rate, uint64_t packetSize);
  // Whether bulk may take the next packet.
  bool allows() const { return perNs_ == 0 || credit_ > 0; }
  // A packet of bulk data went out.
  void sent(uint64_t bytes) {
    if (perNs_ != 0) credit_ -= static_cast<double>(bytes);
  }
  // When bulk may go again (the refill time when it may now; UINT64_MAX: not paced).
  uint64_t resumeAt() const;
  // The most it sends at once (bytes).
  uint64_t burst() const { return static_cast<uint64_t>(burst_); }

 private:
  double perNs_ = 0;   // bytes per ns; 0: not paced
  double credit_ = 0;  // bytes bulk may send now; negative: owed
  double burst_ = 0;
  uint64_t last_ = 0;
};

}  // namespace velorift
