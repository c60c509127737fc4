/*
 * Takes one client stream from its first byte to the end of its relay: it reads the preamble,
 * checks the key, connects to the configured loopback port, then hands stream and socket to a
 * Relay. state_ decides where incoming bytes go and moves only forward, through ReadingPreamble,
 * Connecting and Relaying to Ended. Payload that arrives before the relay runs collects in early_.
 * A failure before relaying ends in leave(), while a relay that ran reports back through
 * onRelayEnded().
 */
#include "tunnel/stream_session.h"

#include <cstring>

namespace velorift {

namespace {
constexpr auto kPreambleDeadline = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(3);
}  // namespace

void handleStream(const std::shared_ptr<SessionStream>& stream, const std::shared_ptr<SessionContext>& ctx) {
  std::make_shared<StreamSession>(stream, ctx)->start();
}

StreamSession::StreamSession(std::shared_ptr<SessionStream> stream, std::shared_ptr<SessionContext> ctx)
    : stream_(std::move(stream)), ctx_(std::move(ctx)), timer_(ctx_->io), tcp_(ctx_->io) {}

void StreamSession::start() {
  // One deadline for header and key together.
  timer_.expires_after(kPreambleDeadline);
  // The timer holds a weak reference, so a pending deadline does not keep a finished session
  // alive; the stream's listener reference carries it instead.
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onPreambleDeadline();
  });
  stream_->setListener(shared_from_this());
}

void StreamSession::onStreamData(const uint8_t* data, size_t len, bool fin) {
  switch (state_) {
    case State::ReadingPreamble: {
      size_t used = preamble_.feed(data, len);
      // Credits only what the parser took: if it used 30 of 40 bytes, the other 10 go to early_
      // or, after a bad preamble, to discarded().
      stream_->consumed(used);
      // A FIN that arrives with a complete key is no failure; the flag is kept and passed to the
      // relay when it starts.
      if (fin) streamEnded_ = true;
      if (!preamble_.done()) {
        if (streamEnded_) failPreamble();
        return;
      }
      if (preamble_.state() != PreambleParser::State::Complete) {
        failPreamble();
        stream_->discarded(len - used);
        return;
      }
      // Bytes behind the key are the session's first payload.
      early_.insert(early_.end(), data + used, data + len);
      checkKey();
      return;
    }
    case State::Connecting:
      early_.insert(early_.end(), data, data + len);
      if (fin) streamEnded_ = true;
      return;
    case State::Relaying:
      relay_->onStreamData(data, len, fin);
      return;
    case State::Ended:
      stream_->discarded(len);
      return;
  }
}

void StreamSession::onStreamAbort() {
  streamEnded_ = true;
  streamAborted_ = true;
  if (state_ == State::ReadingPreamble) {
    failPreamble();
  } else if (state_ == State::Relaying) {
    relay_->onStreamAbort();
  }
  // Connecting: the relay starts anyway and ends at once.
}

void StreamSession::onStreamWritable() {
  if (state_ == State::Relaying) relay_->onStreamWritable();
}

void StreamSession::onPreambleDeadline() {
  if (state_ == State::ReadingPreamble) failPreamble();
}

void StreamSession::failPreamble() {
  switch (preamble_.state()) {
    case PreambleParser::State::NeedHeader:
      ctx_->run.log("[!] 读取鉴权报文头失败");
      break;
    case PreambleParser::State::NeedKey:
      ctx_->run.log("[!] 读取 AuthKey 失败");
      break;
    case PreambleParser::State::BadVersion:
      ctx_->run.log("[!] 握手版本不匹配");
      break;
    case PreambleParser::State::KeyTooLong:
      ctx_->run.log("[!] 非法超长 AuthKey");
      break;
    case PreambleParser::State::Complete:
      return;
  }
  leave();
}

void StreamSession::checkKey() {
  timer_.cancel();
  const std::string& key = preamble_.key();
  // Exact bytes, exact length: no trimming, no case folding. An address
  // paused by the brake is refused the same way, its key not compared.
  const std::string from = RefusalBrake::addressOfText(stream_->peerAddress());
  const bool checked = ctx_->brake.mayCheck(from);
  if (!checked || !keysEqual(key, ctx_->cfg.key)) {
    auto verdict = ctx_->brake.refused(from, checked);
    if (verdict.logLine) ctx_->run.log("[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝");
    for (const auto& note : verdict.notes) ctx_->run.log(note);
    stream_->write(&kReplyRefused, 1);
    dropEarly();
    leave();
    return;
  }
  ctx_->brake.accepted(from);
  if (!stream_->write(&kReplyAccepted, 1)) {
    leave();
    return;
  }
  connectTarget();
}

void StreamSession::connectTarget() {
  state_ = State::Connecting;
  targetAddr_ = "127.0.0.1:" + std::to_string(ctx_->cfg.targetPort);
  // Checked before the cast to uint16_t, which would turn 65537 into port 1. A bad value takes the
  // same path as a failed connect.
  if (ctx_->cfg.targetPort < 1 || ctx_->cfg.targetPort > 65535) {
    onConnected(asio::error::make_error_code(asio::error::invalid_argument));
    return;
  }
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(ctx_->cfg.targetPort));
  timer_.expires_after(kConnectLimit);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onConnectTimeout();
  });
  // A strong reference, unlike the timer's: the session owns the socket and must outlive the
  // pending connect.
  tcp_.async_connect(ep, [self = shared_from_this()](const asio::error_code& ec) { self->onConnected(ec); });
}

void StreamSession::onConnectTimeout() {
  // Set before the close, so onConnected() reports a timeout even when the connect had already
  // succeeded and its handler was merely waiting to run.
  connectTimedOut_ = true;
  asio::error_code ignored;
  tcp_.close(ignored);  // the pending connect completes with an error
}

void StreamSession::onConnected(const asio::error_code& ec) {
  timer_.cancel();
  if (ec || connectTimedOut_) {
    std::string why = connectTimedOut_ ? std::string("connection timed out after 3s") : ec.message();
    ctx_->run.log("[!] 连接本机远程桌面服务 (" + targetAddr_ + ") 失败: " + why + " (请确保 Windows 远程桌面已开启)");
    asio::error_code ignored;
    tcp_.close(ignored);
    dropEarly();
    leave();
    return;
  }
  asio::error_code ignored;
  tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
  state_ = State::Relaying;
  // Raised only once the local connection stands; onRelayEnded() lowers both counters again, and
  // leave() touches neither.
  ctx_->run.counters().activeStreams.fetch_add(1);
  ctx_->run.counters().activeOnPath[static_cast<int>(stream_->path())].fetch_add(1);
  ctx_->run.log("[*] 新的 RDP 加速会话已建立 -> " + targetAddr_);
  startRelay();
}

void StreamSession::startRelay() {
  relay_ = std::make_shared<Relay>(std::move(tcp_), stream_, shared_from_this(),
                                   RelayCounters{&ctx_->run.counters().bytesRecv, &ctx_->run.counters().bytesSent});
  // add() calls sample() at once, so relay_ is set first. The row is entered before start()
  // because an aborted stream ends the relay right away, and onRelayEnded() needs bookId_ to
  // remove it.
  bookId_ = ctx_->book.add(weak_from_this(), stream_->peerAddress(), pathName(stream_->path()),
                           SessionBook::Clock::now());
  relay_->start(std::move(early_), streamEnded_, streamAborted_);
}

SessionSample StreamSession::sample() const {
  SessionSample s;
  if (relay_) {
    // The relay counts from its TCP side: what it read there went towards the client. Without a
    // relay both totals stay 0.
    s.bytesToClient = relay_->bytesFromTcp();
    s.bytesFromClient = relay_->bytesToTcp();
  }
  s.path = stream_->pathStats();
  return s;
}

void StreamSession::onRelayEnded() {
  state_ = State::Ended;
  ctx_->run.counters().activeOnPath[static_cast<int>(stream_->path())].fetch_sub(1);
  ctx_->run.counters().activeStreams.fetch_sub(1);
  ctx_->book.remove(bookId_);
  ctx_->run.log("[*] RDP 加速会话已断开");
  stream_->detachListener();
}

// Gives back the credit for early payload that no relay will pass on; the size is read before the
// buffer is emptied.
void StreamSession::dropEarly() {
  stream_->discarded(early_.size());
  early_.clear();
}

// finish() takes effect behind what is already queued, so a refusal byte written just before still
// precedes the end of the stream. Detaching comes last, as it may release the stream's reference
// to this session.
void StreamSession::leave() {
  state_ = State::Ended;
  timer_.cancel();
  stream_->stopReading();  // whatever the client still sends has no reader
  stream_->finish();  // close of the sending direction: always the last step
  stream_->detachListener();
}

}  // namespace velorift
