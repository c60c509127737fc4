#pragma once
// How much a stream may hold that it has read from its local socket but not
// yet sent. Those bytes only keep the sender fed between two reads of the
// socket, and every one of them waits in front of what the local side writes
// next: a Remote Desktop server's screen update answering a keystroke sits
// behind them. A fixed 256 KiB was 20 ms at 100 Mbit/s but 200 ms at
// 10 Mbit/s (measured: bench/rdp/typing.py). So the bound follows the path:
// half of what it delivers in one minimum round trip, between a floor of
// one socket read (loopback still carries over 1 Gbit/s) and the old fixed
// ceiling, which also holds until the path has been measured.
// Pure arithmetic; QuicConnection feeds it ngtcp2's figures at every ACK.
#include <cstdint>

namespace velorift {

class SendBacklog {
 public:
  static constexpr uint64_t kFloor = 32 * 1024;
  static constexpr uint64_t kCeiling = 256 * 1024;

  // `deliveryRate` bytes/s (0: no sample yet), `minRtt` ns (UINT64_MAX: none yet).
  void onAck(uint64_t deliveryRate, uint64_t minRtt);
  // A writer pauses at the high mark and resumes below the low one.
  uint64_t high() const { return high_; }
  uint64_t low() const { return high_ / 2; }

 private:
  uint64_t high_ = kCeiling;
};

}  // namespace velorift
