#include "tunnel/relay.h"

#include <cstring>

namespace velorift {

Relay::Relay(asio::ip::tcp::socket tcp, std::shared_ptr<SessionStream> stream, std::shared_ptr<RelayOwner> owner,
             RelayCounters counters)
    : tcp_(std::move(tcp)), stream_(std::move(stream)), owner_(std::move(owner)), counters_(counters) {}

void Relay::countToTcp(size_t n) {
  bytesToTcp_ += static_cast<int64_t>(n);
  if (counters_.toTcp) counters_.toTcp->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void Relay::countFromTcp(size_t n) {
  bytesFromTcp_ += static_cast<int64_t>(n);
  if (counters_.fromTcp) counters_.fromTcp->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void Relay::start(std::vector<uint8_t> early, bool streamEnded, bool streamAborted) {
  asio::error_code ignored;
  tcp_.non_blocking(true, ignored);
  tcp_.set_option(asio::socket_base::receive_buffer_size(kTcpReceiveBuffer), ignored);
  streamEnded_ = streamEnded;
  if (streamAborted) {
    stream_->discarded(early.size());
    endToTcp();
    return;
  }
  if (!early.empty()) {
    countToTcp(early.size());
    toTcp_ = std::move(early);
  }
  writeTcp();
  waitTcp();
}

void Relay::onStreamData(const uint8_t* data, size_t len, bool fin) {
  if (toTcpDone_) {
    stream_->discarded(len);
    return;
  }
  countToTcp(len);
  toTcp_.insert(toTcp_.end(), data, data + len);
  if (fin) streamEnded_ = true;
  writeTcp();
}

void Relay::onStreamAbort() {
  streamEnded_ = true;
  endToTcp();  // nobody is left to receive: drop what is queued
}

void Relay::onStreamWritable() {
  if (paused_ && !fromTcpDone_) {
    paused_ = false;
    waitTcp();
  }
}

void Relay::writeTcp() {
  if (writing_ || toTcpDone_) return;
  if (toTcp_.empty()) {
    if (streamEnded_) halfClose_ ? halfCloseToTcp() : endToTcp();
    return;
  }
  inflight_.swap(toTcp_);
  writing_ = true;
  asio::async_write(tcp_, asio::buffer(inflight_),
                    [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onTcpWritten(ec, n); });
}

void Relay::onTcpWritten(const asio::error_code& ec, size_t n) {
  writing_ = false;
  // Written or not, these bytes are done with: their credit comes back, the
  // stream's own too only when they left us.
  if (ec) {
    stream_->discarded(inflight_.size());
  } else {
    stream_->consumed(n);
  }
  // Give the buffer back: an idle relay holds none.
  std::vector<uint8_t>().swap(inflight_);
  if (ec) {
    endToTcp();
    return;
  }
  writeTcp();
}

void Relay::endToTcp() {
  if (ended()) return;
  if (!toTcpDone_) {
    toTcpDone_ = true;
    // Ended before the peer's FIN (the local side went away): tell the peer
    // to stop sending. A write still in flight is cancelled by the close
    // below and returns its credit in onTcpWritten.
    if (!streamEnded_) stream_->stopReading();
    stream_->discarded(toTcp_.size());
    std::vector<uint8_t>().swap(toTcp_);
  }
  // A full close, not a half-close: nothing more can be read either. That
  // direction ends here, not in the cancelled wait's handler, which may
  // never run when the engine is stopping.
  asio::error_code ignored;
  tcp_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_.close(ignored);
  endFromTcp();
  checkEnded();
}

// Every byte of the stream is written: the local side reads its end, and
// may still send.
void Relay::halfCloseToTcp() {
  if (toTcpDone_) return;
  toTcpDone_ = true;
  asio::error_code ignored;
  tcp_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  checkEnded();
}

void Relay::waitTcp() {
  if (fromTcpDone_ || waitingRead_ || paused_) return;
  if (!tcp_.is_open()) {
    endFromTcp();
    return;
  }
  waitingRead_ = true;
  // Readiness first, the buffer only once there is something to read.
  tcp_.async_wait(asio::ip::tcp::socket::wait_read,
                  [self = shared_from_this()](const asio::error_code& ec) { self->onTcpReadable(ec); });
}

void Relay::onTcpReadable(const asio::error_code& waitEc) {
  waitingRead_ = false;
  if (waitEc || !tcp_.is_open()) {
    endFromTcp();
    return;
  }
  Chunk chunk;
  chunk.data = std::make_unique<uint8_t[]>(kReadSize);
  asio::error_code ec;
  size_t n = tcp_.read_some(asio::buffer(chunk.data.get(), kReadSize), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    waitTcp();  // a spurious wake-up
    return;
  }
  if (n > 0) {
    if (n < kReadSize / 2) {
      // Keep the queue's memory close to its byte count.
      auto exact = std::make_unique<uint8_t[]>(n);
      std::memcpy(exact.get(), chunk.data.get(), n);
      chunk.data = std::move(exact);
    }
    chunk.len = n;
    countFromTcp(n);
    if (!stream_->write(std::move(chunk))) {
      endFromTcp();
      return;
    }
  }
  if (ec) {
    endFromTcp();  // EOF or an error: pass the end on
    return;
  }
  if (stream_->sendQueueFull()) {
    paused_ = true;  // resumed by onStreamWritable
    return;
  }
  waitTcp();
}

void Relay::endFromTcp() {
  if (fromTcpDone_) return;
  fromTcpDone_ = true;
  stream_->finish();
  checkEnded();
}

void Relay::checkEnded() {
  if (!ended() || endReported_) return;
  endReported_ = true;
  asio::error_code ignored;
  tcp_.close(ignored);  // still open after a half-close
  auto owner = std::move(owner_);
  if (owner) owner->onRelayEnded();
}

}  // namespace velorift
