#include "tunnel/stream_session.h"

#include <cstring>

#include "tunnel/tunnel_manager.h"

namespace velorift {

namespace {
constexpr auto kPreambleDeadline = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(3);
}  // namespace

void handleStream(const std::shared_ptr<QuicStream>& stream, const std::shared_ptr<RunContext>& run) {
  std::make_shared<StreamSession>(stream, run)->start();
}

StreamSession::StreamSession(std::shared_ptr<QuicStream> stream, std::shared_ptr<RunContext> run)
    : stream_(std::move(stream)), run_(std::move(run)), timer_(run_->io), tcp_(run_->io) {}

void StreamSession::start() {
  self_ = shared_from_this();
  // One deadline for header and key together.
  timer_.expires_after(kPreambleDeadline);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onPreambleDeadline();
  });
  stream_->setListener(weak_from_this());
}

void StreamSession::onStreamData(const uint8_t* data, size_t len, bool fin) {
  switch (state_) {
    case State::ReadingPreamble: {
      size_t used = preamble_.feed(data, len);
      stream_->consumed(used);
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
      tcpPending_.insert(tcpPending_.end(), data + used, data + len);
      checkKey();
      return;
    }
    case State::Connecting:
      tcpPending_.insert(tcpPending_.end(), data, data + len);
      if (fin) streamEnded_ = true;
      return;
    case State::Relaying:
      if (streamToTcpDone_) {
        stream_->discarded(len);
        return;
      }
      run_->tunnel.totalBytesRecv.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
      queueToTcp(data, len);
      if (fin) {
        streamEnded_ = true;
        if (!tcpWriting_) stopStreamToTcp();
      }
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
    stopStreamToTcp();  // nobody is left to receive: drop what is queued
  }
  // Connecting: the relays start anyway and end at once.
}

void StreamSession::onStreamWritable() {
  if (state_ == State::Relaying && tcpPaused_ && !tcpToStreamDone_) {
    tcpPaused_ = false;
    readTcp();
  }
}

void StreamSession::onPreambleDeadline() {
  if (state_ == State::ReadingPreamble) failPreamble();
}

void StreamSession::failPreamble() {
  switch (preamble_.state()) {
    case PreambleParser::State::NeedHeader:
      run_->tunnel.log("[!] 读取鉴权报文头失败");
      break;
    case PreambleParser::State::NeedKey:
      run_->tunnel.log("[!] 读取 AuthKey 失败");
      break;
    case PreambleParser::State::BadVersion:
      run_->tunnel.log("[!] 握手版本不匹配");
      break;
    case PreambleParser::State::KeyTooLong:
      run_->tunnel.log("[!] 非法超长 AuthKey");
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
  const bool checked = run_->brake.mayCheck(from);
  if (!checked || !keysEqual(key, run_->cfg.AuthKey)) {
    auto verdict = run_->brake.refused(from, checked);
    if (verdict.logLine) run_->tunnel.log("[X] 客户端鉴权失败: 密钥不匹配，连接已拒绝");
    for (const auto& note : verdict.notes) run_->tunnel.log(note);
    stream_->write(&kReplyRefused, 1);
    stream_->discarded(tcpPending_.size());
    tcpPending_.clear();
    leave();
    return;
  }
  run_->brake.accepted(from);
  if (!stream_->write(&kReplyAccepted, 1)) {
    leave();
    return;
  }
  connectTarget();
}

void StreamSession::connectTarget() {
  state_ = State::Connecting;
  targetAddr_ = "127.0.0.1:" + std::to_string(run_->cfg.TargetPort);
  if (run_->cfg.TargetPort < 1 || run_->cfg.TargetPort > 65535) {
    onConnected(asio::error::make_error_code(asio::error::invalid_argument));
    return;
  }
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(run_->cfg.TargetPort));
  timer_.expires_after(kConnectLimit);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onConnectTimeout();
  });
  tcp_.async_connect(ep, [self = shared_from_this()](const asio::error_code& ec) { self->onConnected(ec); });
}

void StreamSession::onConnectTimeout() {
  connectTimedOut_ = true;
  asio::error_code ignored;
  tcp_.close(ignored);  // the pending connect completes with an error
}

void StreamSession::onConnected(const asio::error_code& ec) {
  timer_.cancel();
  if (ec || connectTimedOut_) {
    std::string why = connectTimedOut_ ? std::string("connection timed out after 3s") : ec.message();
    run_->tunnel.log("[!] 连接本机远程桌面服务 (" + targetAddr_ + ") 失败: " + why + " (请确保 Windows 远程桌面已开启)");
    asio::error_code ignored;
    tcp_.close(ignored);
    stream_->discarded(tcpPending_.size());
    tcpPending_.clear();
    leave();
    return;
  }
  asio::error_code ignored;
  tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
  state_ = State::Relaying;
  run_->tunnel.activeStreams.fetch_add(1);
  run_->tunnel.log("[*] 新的 RDP 加速会话已建立 -> " + targetAddr_);
  startRelays();
}

void StreamSession::startRelays() {
  if (streamAborted_) {
    stream_->discarded(tcpPending_.size());
    tcpPending_.clear();
    stopStreamToTcp();
    return;
  }
  if (!tcpPending_.empty()) {
    run_->tunnel.totalBytesRecv.fetch_add(static_cast<int64_t>(tcpPending_.size()), std::memory_order_relaxed);
    writeTcp();
  } else if (streamEnded_) {
    stopStreamToTcp();
  }
  if (!tcpToStreamDone_) readTcp();
}

void StreamSession::leave() {
  state_ = State::Ended;
  timer_.cancel();
  stream_->stopReading();  // whatever the client still sends has no reader
  stream_->finish();  // close of the sending direction: always the last step
  self_.reset();
}

void StreamSession::queueToTcp(const uint8_t* data, size_t len) {
  tcpPending_.insert(tcpPending_.end(), data, data + len);
  if (!tcpWriting_) writeTcp();
}

void StreamSession::writeTcp() {
  if (tcpPending_.empty() || streamToTcpDone_) return;
  tcpInflight_.swap(tcpPending_);
  tcpPending_.clear();
  tcpWriting_ = true;
  asio::async_write(tcp_, asio::buffer(tcpInflight_),
                    [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onTcpWritten(ec, n); });
}

void StreamSession::onTcpWritten(const asio::error_code& ec, size_t n) {
  tcpWriting_ = false;
  if (ec) {
    // Written or not, these bytes are done with: their credit comes back.
    stream_->discarded(tcpInflight_.size());
    tcpInflight_.clear();
    stopStreamToTcp();
    return;
  }
  // Credit goes back to the client only now that the bytes left us.
  stream_->consumed(n);
  tcpInflight_.clear();
  if (!tcpPending_.empty()) {
    writeTcp();
  } else if (streamEnded_) {
    stopStreamToTcp();
  }
}

void StreamSession::stopStreamToTcp() {
  if (streamToTcpDone_) return;
  streamToTcpDone_ = true;
  // Ended before the client's FIN (the local service went away): tell the
  // client to stop sending. A write still in flight is cancelled by the
  // close below and returns its credit in onTcpWritten.
  if (!streamEnded_) stream_->stopReading();
  stream_->discarded(tcpPending_.size());
  tcpPending_.clear();
  // A full close, not a half-close: the other relay's pending read ends now.
  asio::error_code ignored;
  tcp_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_.close(ignored);
  if (!tcpReading_) stopTcpToStream();
  endSessionIfDone();
}

void StreamSession::readTcp() {
  if (tcpToStreamDone_ || tcpReading_) return;
  if (!tcp_.is_open()) {
    stopTcpToStream();
    return;
  }
  auto chunk = std::make_shared<Chunk>();
  chunk->data = std::make_unique<uint8_t[]>(kRelayBufferSize);
  tcpReading_ = true;
  tcp_.async_read_some(asio::buffer(chunk->data.get(), kRelayBufferSize),
                       [self = shared_from_this(), chunk](const asio::error_code& ec, size_t n) {
                         chunk->len = n;
                         self->tcpReading_ = false;
                         if (n > 0 && n < kRelayBufferSize / 2) {
                           // Keep the queue's memory close to its byte count.
                           auto exact = std::make_unique<uint8_t[]>(n);
                           std::memcpy(exact.get(), chunk->data.get(), n);
                           chunk->data = std::move(exact);
                         }
                         if (n > 0) {
                           self->run_->tunnel.totalBytesSent.fetch_add(static_cast<int64_t>(n),
                                                                      std::memory_order_relaxed);
                           if (!self->stream_->write(std::move(*chunk))) {
                             self->stopTcpToStream();
                             return;
                           }
                         }
                         self->onTcpRead(ec, n);
                       });
}

void StreamSession::onTcpRead(const asio::error_code& ec, size_t) {
  if (ec) {
    stopTcpToStream();
    return;
  }
  if (stream_->sendQueueFull()) {
    tcpPaused_ = true;  // resumed by onStreamWritable
    return;
  }
  readTcp();
}

void StreamSession::stopTcpToStream() {
  if (tcpToStreamDone_) return;
  tcpToStreamDone_ = true;
  stream_->finish();
  endSessionIfDone();
}

void StreamSession::endSessionIfDone() {
  if (!streamToTcpDone_ || !tcpToStreamDone_ || state_ != State::Relaying) return;
  state_ = State::Ended;
  run_->tunnel.activeStreams.fetch_sub(1);
  run_->tunnel.log("[*] RDP 加速会话已断开");
  asio::error_code ignored;
  tcp_.close(ignored);
  stream_->finish();
  self_.reset();
}

}  // namespace velorift
