#pragma once
// A connection's one expiry timer (ngtcp2_conn_get_expiry). Re-arming costs
// a timerfd_settime, which in a VM is the most expensive call on the data
// path. The expiry moves on every packet (loss detection, ack delay, idle),
// but mostly later: a wake-up already armed for an earlier time is kept, and
// when it fires early the connection re-arms for the real expiry. An expiry
// already due runs from the queue without a timer. Engine thread.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace velorift {

class ExpiryTimer {
 public:
  explicit ExpiryTimer(asio::io_context& io) : io_(io), timer_(io) {}
  ExpiryTimer(const ExpiryTimer&) = delete;
  ExpiryTimer& operator=(const ExpiryTimer&) = delete;

  // What runs at the expiry, and the object it belongs to: kept alive while
  // it runs, and once it is gone nothing runs.
  void bind(std::weak_ptr<void> owner, std::function<void()> onExpiry);
  // Makes sure the expiry runs no later than `expiry` (UINT64_MAX: none).
  void update(ngtcp2_tstamp expiry, ngtcp2_tstamp now);
  void cancel() { timer_.cancel(); }

  // For the connection's state report.
  bool armed() const { return armed_; }
  ngtcp2_tstamp armedAt() const { return armedAt_; }
  bool posted() const { return posted_; }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedAt_ = UINT64_MAX;  // valid while armed
  bool armed_ = false;
  bool posted_ = false;  // a due expiry waits in the queue
  std::weak_ptr<void> owner_;
  std::function<void()> onExpiry_;
};

}  // namespace velorift
