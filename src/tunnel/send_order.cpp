/*
 * Scans the turn once for the stream to serve and moves only that one, so the others keep their
 * relative order; jumps_ carries over between calls.
 */
#include "tunnel/send_order.h"

namespace velorift {

void SendOrder::bringForward(std::deque<int64_t>& queue, const std::function<uint64_t(int64_t)>& unsent,
                             const std::function<bool(int64_t)>& waiting) {
  size_t first = queue.size();  // the first stream in turn with anything to send
  size_t chosen = queue.size();
  for (size_t i = 0; i < queue.size(); ++i) {
    if (!waiting(queue[i])) continue;
    if (first == queue.size()) first = i;
    if (unsent(queue[i]) > SendOrder::kSmallBytes) continue;
    // With jumps_ at 16, a small stream behind bulk is passed over: chosen falls back to first and
    // the count restarts at 0.
    if (i != first && jumps_ >= kMaxJumps) break;  // bulk's turn
    chosen = i;
    break;
  }
  if (chosen == queue.size()) chosen = first;
  if (chosen == queue.size()) return;
  jumps_ = chosen == first ? 0 : jumps_ + 1;
  if (chosen == 0) return;
  const int64_t id = queue[chosen];
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(chosen));
  queue.push_front(id);
}

}  // namespace velorift
