#pragma once
// Which of a connection's streams with data waiting goes into the next packet.
// A remote desktop session is interactive (a keystroke, a small screen
// update) while another stream of the same connection may be pulling a large
// transfer; with plain round-robin the small answer took turns with the bulk
// stream packet by packet. A stream with little left to send (at most
// kSmallBytes: an answer, a keystroke) goes before streams with a lot queued,
// and bulk streams take turns with what is left. So that a stream which
// stays small (many small writes in a row) cannot starve bulk, after
// kMaxJumps packets in a row that overtook a waiting bulk stream, the bulk
// stream first in turn gets one.
// Pure decisions here; QuicConnection keeps the queue and sends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace velorift {

class SendOrder {
 public:
  static constexpr uint64_t kSmallBytes = 16 * 1024;
  static constexpr size_t kMaxJumps = 16;

  // `queue`: the streams with data in their round-robin turn (the writer
  // moves the one served to the back). Moves the stream to serve next to the
  // front, given the bytes each has yet to send (`unsent`, by stream ID);
  // streams with nothing at all to send (`waiting` false) are passed over
  // and stay where they are.
  void bringForward(std::deque<int64_t>& queue, const std::function<uint64_t(int64_t)>& unsent,
                    const std::function<bool(int64_t)>& waiting);

 private:
  size_t jumps_ = 0;  // packets in a row that overtook a waiting bulk stream
};

}  // namespace velorift
