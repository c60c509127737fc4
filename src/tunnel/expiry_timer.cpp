/*
 * Runs a callback once ngtcp2's expiry time arrives, through a post if it has passed and a timer
 * otherwise. Both handlers act only while the owner given to bind is alive.
 */
#include "tunnel/expiry_timer.h"

#include <chrono>

namespace velorift {

void ExpiryTimer::bind(std::weak_ptr<void> owner, std::function<void()> onExpiry) {
  owner_ = std::move(owner);
  onExpiry_ = std::move(onExpiry);
}

void ExpiryTimer::update(ngtcp2_tstamp expiry, ngtcp2_tstamp now) {
  if (expiry == UINT64_MAX) return;  // an armed wake-up finds nothing to do
  if (expiry <= now) {
    // One queued post serves repeated updates until it runs.
    if (!posted_) {
      posted_ = true;
      asio::post(io_, [this, owner = owner_] {
        if (auto keep = owner.lock()) {
          posted_ = false;
          onExpiry_();
        }
      });
    }
    return;
  }
  if (armed_ && armedAt_ <= expiry) return;
  armedAt_ = expiry;
  armed_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([this, owner = owner_](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier expiry, or cancelled
    if (auto keep = owner.lock()) {
      // Cleared first so that the callback can call update and arm the timer again.
      armed_ = false;
      onExpiry_();
    }
  });
}

}  // namespace velorift
