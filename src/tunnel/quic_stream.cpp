/*
 * Tracks one stream's sending side by byte offsets and hands its incoming bytes to a listener. A
 * write appends a chunk and tells the connection, which collects unsent pieces through nextSend,
 * reports what went out through onSent and later what arrived through acked. The offsets keep the
 * order front, acked, sent, queued end. Incoming bytes wait in a buffer until a listener is set.
 */
#include "tunnel/quic_stream.h"

#include <ngtcp2/ngtcp2.h>

#include <cstring>

namespace velorift {

void QuicStream::setListener(std::shared_ptr<StreamListener> listener) {
  listener_ = std::move(listener);
  hasListener_ = true;
  // This local reference keeps the listener alive if it detaches itself inside the callback.
  auto l = listener_;
  if (!l) return;
  if (!early_.empty() || earlyFin_) {
    // Moved out first, since a callback that detaches the listener clears early_ while these bytes
    // are still being read.
    std::string early = std::move(early_);
    early_.clear();
    l->onStreamData(reinterpret_cast<const uint8_t*>(early.data()), early.size(), earlyFin_);
  } else if (readEnded_) {
    l->onStreamAbort();
  }
}

void QuicStream::detachListener() {
  // Stays true with a null listener_, so deliver discards later bytes instead of buffering them
  // for a listener to come.
  hasListener_ = true;
  listener_.reset();
  early_.clear();
}

bool QuicStream::write(Chunk chunk) {
  if (!writable() || finQueued_) return false;
  if (chunk.len == 0) return true;
  queuedEnd_ += chunk.len;
  chunks_.push_back(std::move(chunk));
  // The chunk is accepted even when it fills the queue; the flag only asks for a later
  // onStreamWritable.
  if (sendQueueFull()) wantWritable_ = true;
  conn_->streamHasData(*this);
  return true;
}

void QuicStream::finish() {
  if (!writable() || finQueued_) return;
  finQueued_ = true;
  conn_->streamHasData(*this);
}

QuicStream::QuicStream(const std::shared_ptr<StreamHost>& conn, int64_t id) : conn_(conn.get()), id_(id), creditTo_(conn) {}

void QuicStream::consumed(size_t n) {
  if (n == 0) return;
  if (auto c = creditTo_.lock()) c->extendCredit(id_, n, conn_ != nullptr);
}

void QuicStream::discarded(size_t n) {
  if (n == 0) return;
  if (auto c = creditTo_.lock()) c->extendCredit(id_, n, false);
}

void QuicStream::stopReading() {
  if (conn_ == nullptr || readEnded_) return;
  readEnded_ = true;
  conn_->stopReading(id_);
}

void QuicStream::deliver(const uint8_t* data, size_t len, bool fin) {
  if (readEnded_) {
    discarded(len);
    return;
  }
  // Set before the callback, so a stopReading call from inside it does nothing.
  if (fin) readEnded_ = true;
  if (!hasListener_) {
    early_.append(reinterpret_cast<const char*>(data), len);
    earlyFin_ = earlyFin_ || fin;
    return;
  }
  if (auto l = listener_) {
    l->onStreamData(data, len, fin);
  } else {
    discarded(len);
  }
}

void QuicStream::abortRead() {
  if (readEnded_) return;
  readEnded_ = true;
  if (!hasListener_) return;  // replayed by setListener
  if (auto l = listener_) l->onStreamAbort();
}

void QuicStream::acked(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end > ackedOffset_) ackedOffset_ = end;
  // Only whole chunks are freed: with chunks of 100 and 50 bytes and 120 acknowledged, the first
  // goes and the second stays until 150.
  while (!chunks_.empty() && frontOffset_ + chunks_.front().len <= ackedOffset_) {
    frontOffset_ += chunks_.front().len;
    chunks_.pop_front();
  }
  notifyWritableBelowLowMarks();
}

void QuicStream::notifyWritableBelowLowMarks() {
  if (wantWritable_ && queuedEnd_ - ackedOffset_ <= kSendQueueLow && queuedEnd_ - sentOffset_ <= backlog().low()) {
    // Cleared before the callback, whose writes may fill the queue and set it again.
    wantWritable_ = false;
    if (auto l = listener_) l->onStreamWritable();
  }
}

void QuicStream::closed() {
  // Cleared before any callback, so a listener that writes from one gets false, and consumed()
  // returns connection credit only.
  conn_ = nullptr;
  writeClosed_ = true;
  if (!readEnded_) {
    abortRead();
  } else if (wantWritable_) {
    // A writer paused on back-pressure learns through its next write.
    wantWritable_ = false;
    if (auto l = listener_) l->onStreamWritable();
  }
  chunks_.clear();
  // The stream's end releases its listener (and breaks the listener's own
  // reference back to the stream).
  listener_.reset();
}

QuicStream::Outgoing QuicStream::nextSend(ngtcp2_vec* vecs, size_t max) const {
  Outgoing out;
  if (writeClosed_) return out;
  uint64_t start = frontOffset_;
  for (const Chunk& c : chunks_) {
    if (out.nvec == max) break;
    uint64_t end = start + c.len;
    if (end > sentOffset_) {
      // With chunks of 100 and 50 bytes and 120 sent, the first is passed over and the second
      // skips 20, offering 30.
      size_t skip = sentOffset_ > start ? static_cast<size_t>(sentOffset_ - start) : 0;
      vecs[out.nvec].base = c.data.get() + skip;
      vecs[out.nvec].len = c.len - skip;
      out.len += c.len - skip;
      ++out.nvec;
    }
    start = end;
  }
  // If `max` cut the list short, the sum falls below queuedEnd_ and the FIN waits. With no bytes
  // left it goes out alone.
  out.fin = finQueued_ && !finSent_ && sentOffset_ + out.len == queuedEnd_;
  return out;
}

void QuicStream::onSent(size_t n, const Outgoing& offered) {
  sentOffset_ += n;
  // A partly taken offer leaves the FIN unsent, so nextSend offers it again with the rest.
  if (offered.fin && n == offered.len) finSent_ = true;
  notifyWritableBelowLowMarks();
}

std::string QuicStream::describe() const {
  const uint64_t unsent = queuedEnd_ - sentOffset_, unacked = sentOffset_ - ackedOffset_;
  if (unsent == 0 && unacked == 0 && (finSent_ || !finQueued_)) return {};
  return "unsent " + std::to_string(unsent) + " B, unacked " + std::to_string(unacked) + " B, acked " +
         std::to_string(ackedOffset_) + " B" + (finQueued_ ? (finSent_ ? ", fin sent" : ", fin queued") : "") +
         (writeClosed_ ? ", write closed" : "") + (readEnded_ ? ", read ended" : "");
}

std::string QuicStream::peerAddress() const { return conn_ ? conn_->peerName() : std::string(); }

PathStats QuicStream::pathStats() const { return conn_ ? conn_->pathStats() : PathStats{}; }

}  // namespace velorift
