/*
 * Carries one TLS session over a non-blocking TCP socket by moving bytes in and out of the TLS
 * object by hand. Ciphertext read in onReadable() goes into tls_, process() advances the handshake
 * or takes plaintext out, and deliver() hands that to the listener. In the other direction flush()
 * moves ciphertext into outq_, which drains one async_write at a time. Each direction ends
 * separately through readEnded_ and writeEnded_, and close() is the one place that settles every
 * callback still owed. The connect functions at the end spend a single deadline on TCP connect
 * plus handshake.
 */
#include "tunnel/tls_tcp_stream.h"

#include <algorithm>

namespace velorift {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string port = std::to_string(ep.port());
  // Tested before the plain IPv6 case, because a mapped address is also IPv6 and would otherwise
  // come out in brackets.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" + port;
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

TlsTcpStream::TlsTcpStream(asio::ip::tcp::socket socket, std::unique_ptr<tls::TlsStream> tls)
    : socket_(std::move(socket)), tls_(std::move(tls)), timer_(socket_.get_executor()) {
  asio::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpointText(ep);
  // Readiness can be spurious, so a read must be able to return would_block instead of stalling
  // the engine thread.
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// Pending handlers each hold a shared_ptr, so none is outstanding here. The listener and onClosed_
// are not told: close() does that, and it needs shared_from_this(), which no longer works in a
// destructor.
TlsTcpStream::~TlsTcpStream() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void TlsTcpStream::startHandshake(std::chrono::milliseconds limit, HandshakeDone done) {
  handshaking_ = true;
  handshakeDone_ = std::move(done);
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    // cancel() cannot recall a handler that has already expired and been queued; it arrives
    // without an error, so handshaking_ decides whether the limit still matters.
    if (!ec && self->handshaking_) self->failHandshake("TLS handshake timed out");
  });
  process();  // a client's hello goes out now
  waitReadable();
}

void TlsTcpStream::failHandshake(const std::string& why) {
  if (!handshaking_) return;
  // Cleared before the callback and close(), so neither can report the handshake's end a second
  // time.
  handshaking_ = false;
  timer_.cancel();
  // The alert, if any, on a best-effort basis: the socket closes right after.
  if (!writing_) {
    // Skipped while an async_write is in flight, since these bytes could land in the middle of its
    // record. Queued pieces go ahead of the alert to keep the TLS byte order.
    std::string last;
    for (auto& piece : outq_) last += piece;
    last += tls_->takeOutgoing();
    asio::error_code ignored;
    if (!last.empty()) socket_.write_some(asio::buffer(last), ignored);
  }
  auto done = std::move(handshakeDone_);
  if (done) done(why.empty() ? std::string("TLS handshake failed") : why);
  close();
}

void TlsTcpStream::waitReadable() {
  if (closed_ || waiting_ || readEnded_) return;
  // The limit is checked before a read, not during it, so held_ can overshoot by what one read
  // decrypts to. Once reading is stopped the data is dropped and the limit no longer applies.
  if (held_ >= kHeldHigh && !stopReading_) return;  // resumed by consumed()
  waiting_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const asio::error_code& ec) { self->onReadable(ec); });
}

void TlsTcpStream::onReadable(const asio::error_code& waitEc) {
  waiting_ = false;
  if (closed_) return;
  if (waitEc) {
    handshaking_ ? failHandshake(waitEc.message()) : abortRead();
    maybeClose();
    return;
  }
  uint8_t buf[16384];
  asio::error_code ec;
  const size_t n = socket_.read_some(asio::buffer(buf), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    waitReadable();
    return;
  }
  if (n > 0) tls_->receive(buf, n);
  // Runs even when the read failed, so plaintext or a close_notify still inside the TLS object is
  // taken before the TCP end counts as an abort.
  process();
  if (closed_) return;
  if (ec && !readEnded_) {
    // The TCP end without close_notify (or a reset): not a clean end.
    if (handshaking_) {
      failHandshake(ec == asio::error::eof ? std::string("connection closed during the TLS handshake") : ec.message());
      return;
    }
    abortRead();
  }
  // Does nothing once readEnded_ is set; a socket at its end stays readable and would wake the
  // engine in a loop.
  waitReadable();
  maybeClose();
}

void TlsTcpStream::process() {
  if (handshaking_) {
    const auto st = tls_->handshake();
    // Sent before the status is examined, so both a handshake reply and a failure's alert get
    // queued.
    flush();
    if (st == tls::TlsStream::Status::WantMore) return;
    if (st != tls::TlsStream::Status::Ok) {
      failHandshake(tls_->failure());
      return;
    }
    // Cleared before the callback because write() refuses data during the handshake. Control then
    // falls through to read(): application data may have arrived with the last handshake bytes,
    // and the socket would not signal it again.
    handshaking_ = false;
    timer_.cancel();
    auto done = std::move(handshakeDone_);
    if (done) done(std::string());
    if (closed_) return;
  }
  if (readEnded_) return;
  std::string plain;
  const auto st = tls_->read(plain);
  flush();  // post-handshake messages may need an answer
  if (st == tls::TlsStream::Status::Failed) {
    // Plaintext decrypted ahead of the failure still reaches the listener, without a FIN, and the
    // abort follows it.
    deliver(plain, false);
    abortRead();
    return;
  }
  deliver(plain, st == tls::TlsStream::Status::Closed);
}

void TlsTcpStream::deliver(const std::string& plain, bool fin) {
  if (plain.empty() && !fin) return;
  // Recorded even when the data is about to be dropped, because maybeClose() needs to know that
  // the peer's direction is over.
  if (fin) readEnded_ = true;
  if (stopReading_) return;
  // Counted before the listener runs, as it may call consumed() from inside onStreamData(). Early
  // data counts too, so reading also pauses while no listener is attached.
  held_ += plain.size();
  if (!hasListener_) {
    early_ += plain;
    earlyFin_ = earlyFin_ || fin;
    return;
  }
  if (auto l = listener_) {
    l->onStreamData(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), fin);
  } else {
    // With the listener gone nobody will call consumed() for these bytes, and leaving them counted
    // would eventually pause reading for good.
    held_ -= plain.size();
  }
}

void TlsTcpStream::abortRead() {
  if (readEnded_) return;
  readEnded_ = true;
  if (stopReading_) return;
  if (!hasListener_) {
    earlyAbort_ = true;  // replayed by setListener
    return;
  }
  if (auto l = listener_) l->onStreamAbort();
}

void TlsTcpStream::setListener(std::shared_ptr<StreamListener> listener) {
  listener_ = std::move(listener);
  hasListener_ = true;
  auto l = listener_;
  if (!l) return;
  if (!early_.empty() || earlyFin_) {
    // Moved to a local because the listener may call detachListener() from the callback, which
    // clears early_ under the pointer it was given. held_ already includes these bytes.
    std::string early = std::move(early_);
    early_.clear();
    l->onStreamData(reinterpret_cast<const uint8_t*>(early.data()), early.size(), earlyFin_);
  } else if (earlyAbort_) {
    l->onStreamAbort();
  }
}

void TlsTcpStream::detachListener() {
  hasListener_ = true;
  listener_.reset();
  early_.clear();
  // Nobody reads on: what the peer still sends is drained and dropped.
  stopReading_ = true;
  // Restarts a read that was paused at kHeldHigh. Sending is not ended here; the socket still
  // needs finish() or close().
  waitReadable();
  maybeClose();
}

void TlsTcpStream::consumed(size_t n) {
  const bool paused = held_ >= kHeldHigh;
  held_ -= std::min(n, held_);
  // Only crossing the limit re-arms the wait: with held_ at 270000, consumed(10000) leaves 260000,
  // below 262144, and reading resumes. The clamp above keeps an excessive n from wrapping held_.
  if (paused && held_ < kHeldHigh) waitReadable();
}

void TlsTcpStream::stopReading() {
  if (stopReading_) return;
  stopReading_ = true;
  waitReadable();  // drained from here on, so the close is no reset
  maybeClose();
}

bool TlsTcpStream::write(Chunk chunk) {
  if (closed_ || finQueued_ || writeEnded_ || handshaking_) return false;
  if (chunk.len == 0) return true;
  if (!tls_->write(chunk.data.get(), chunk.len)) {
    close();
    return false;
  }
  flush();
  // Data is accepted even past kSendHigh; the flag owes the writer one onStreamWritable() once
  // queued_ has fallen to kSendLow.
  if (sendQueueFull()) wantWritable_ = true;
  return !closed_;
}

void TlsTcpStream::finish() {
  if (closed_ || finQueued_ || writeEnded_) return;
  finQueued_ = true;
  if (!handshaking_) tls_->close();  // close_notify after everything queued
  flush();
  // With nothing in flight no onWritten() will come to end the sending side, so it ends here.
  if (outq_.empty() && !writing_) endWrite();
}

void TlsTcpStream::flush() {
  std::string out = tls_->takeOutgoing();
  if (out.empty() || closed_ || writeEnded_) return;
  queued_ += out.size();
  outq_.push_back(std::move(out));
  writeNext();
}

void TlsTcpStream::writeNext() {
  if (writing_ || outq_.empty() || closed_) return;
  writing_ = true;
  // One write at a time, since overlapping async_writes could interleave records. The buffer
  // points into the front string, which push_back on a deque leaves in place until onWritten()
  // pops it.
  asio::async_write(socket_, asio::buffer(outq_.front()),
                    [self = shared_from_this()](const asio::error_code& ec, size_t) { self->onWritten(ec); });
}

void TlsTcpStream::onWritten(const asio::error_code& ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) {
    close();  // the connection is gone both ways
    return;
  }
  queued_ -= outq_.front().size();
  outq_.pop_front();
  if (wantWritable_ && queued_ <= kSendLow) {
    // Cleared before the callback, because the listener may write enough there to set it again.
    wantWritable_ = false;
    if (auto l = listener_) l->onStreamWritable();
    if (closed_) return;
  }
  writeNext();
  if (outq_.empty() && !writing_ && finQueued_) endWrite();
}

void TlsTcpStream::endWrite() {
  if (writeEnded_) return;
  writeEnded_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  maybeClose();
}

void TlsTcpStream::maybeClose() {
  if (closed_ || !writeEnded_) return;
  if (readEnded_) {
    close();
    return;
  }
  // While a listener still reads, a half-closed connection may stay open without limit. lingering_
  // keeps repeated calls from pushing the deadline back; timer_ is free by now, the handshake
  // being over.
  if ((stopReading_ || !listener_) && !lingering_) {
    lingering_ = true;
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->close();
    });
  }
}

void TlsTcpStream::close() {
  if (closed_) return;
  // The callbacks below and the listener reset may drop the last outside reference, so this one
  // keeps the object alive until return.
  auto self = shared_from_this();
  closed_ = true;
  timer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
  outq_.clear();
  queued_ = 0;
  writeEnded_ = true;
  if (handshaking_) {
    handshaking_ = false;
    auto done = std::move(handshakeDone_);
    if (done) done("connection closed");
  }
  if (!readEnded_) abortRead();
  if (wantWritable_) {
    // A writer paused on back-pressure learns through its next write.
    wantWritable_ = false;
    if (auto l = listener_) l->onStreamWritable();
  }
  listener_.reset();  // breaks the listener's own reference back to us
  auto fn = std::move(onClosed_);
  if (fn) fn();
}

namespace {

// TCP connect, then the client handshake, both within `limit`; `done` gets
// the stream (also when its handshake failed, for what it learned) and the
// error, empty on success.
void connectAndHandshake(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                         std::unique_ptr<tls::TlsStream> tls, std::chrono::milliseconds limit,
                         std::function<void(std::shared_ptr<TlsTcpStream>, const std::string&)> done) {
  // Shared by the timer and connect handlers, whichever finishes last releasing it.
  struct Attempt {
    explicit Attempt(asio::io_context& io) : socket(io), timer(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool timedOut = false;
  };
  auto a = std::make_shared<Attempt>(io);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  a->timer.expires_at(deadline);
  a->timer.async_wait([a](const asio::error_code& ec) {
    if (ec) return;
    a->timedOut = true;
    asio::error_code ignored;
    a->socket.close(ignored);  // the pending connect completes with an error
  });
  a->socket.async_connect(server, [a, tls = std::move(tls), deadline, done = std::move(done)](
                                      const asio::error_code& ec) mutable {
    a->timer.cancel();
    // The timer can fire after the connect succeeded but before this handler ran; ec is then empty
    // although the socket is already closed.
    if (ec || a->timedOut) {
      done(nullptr, a->timedOut ? std::string("TCP connect timed out") : "TCP connect: " + ec.message());
      return;
    }
    auto stream = std::make_shared<TlsTcpStream>(std::move(a->socket), std::move(tls));
    // With a limit of 5000 ms and a connect that took 1200 ms, the handshake gets about 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The stream stores a callback that holds the stream itself; the cycle breaks when the
    // handshake's outcome moves the callback out.
    stream->startHandshake(std::max(left, std::chrono::milliseconds(1)),
                           [stream, done = std::move(done)](const std::string& error) { done(stream, error); });
  });
}

}  // namespace

void connectTlsTcp(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                   const std::shared_ptr<tls::ClientContext>& ctx, const std::string& alpn,
                   std::chrono::milliseconds limit, TlsTcpConnected done) {
  Error err;
  std::unique_ptr<tls::TlsStream> tls = tls::newClientTlsStream(ctx, alpn, err);
  if (!tls) {
    // Posted, so that done does not run before this function has returned, just as on the connect
    // path.
    asio::post(io, [done = std::move(done), why = *err] { done(nullptr, why); });
    return;
  }
  connectAndHandshake(io, server, std::move(tls), limit,
                      [done = std::move(done)](std::shared_ptr<TlsTcpStream> s, const std::string& error) {
                        done(error.empty() ? s : nullptr, error);
                      });
}

void probeTlsTcp(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                 const std::shared_ptr<tls::ClientContext>& ctx, const std::string& alpn,
                 std::chrono::milliseconds limit, TlsTcpProbed done) {
  Error err;
  std::unique_ptr<tls::TlsStream> tls = tls::newClientTlsStream(ctx, alpn, err, true);
  if (!tls) {
    asio::post(io, [done = std::move(done), why = *err] { done(why, {}); });
    return;
  }
  connectAndHandshake(io, server, std::move(tls), limit,
                      [done = std::move(done)](std::shared_ptr<TlsTcpStream> s, const std::string& error) {
                        // The trust check decides, not the error: a handshake that failed after
                        // the certificate was accepted still counts as an answer.
                        if (s && s->tls().trustAccepted()) {
                          done({}, s->tls().peerCertificateDer());
                        } else {
                          // An empty error means success to the caller, so a handshake that ended
                          // without acceptance needs some text.
                          done(error.empty() ? std::string("TLS handshake failed") : error, {});
                        }
                      });
}

}  // namespace velorift
