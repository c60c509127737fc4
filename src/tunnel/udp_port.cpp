#include "tunnel/udp_port.h"

#include <atomic>

namespace velorift {

namespace {
// Batches per read turn, so timers and TCP relays get their share.
constexpr int kBatchesPerTurn = 8;
// Datagrams this close behind the previous ones are a steady flow (readNext).
constexpr auto kSteadyGap = std::chrono::milliseconds(2);
std::atomic<UdpPort::ReceiveFault> receiveFault{nullptr};
std::atomic<UdpPort::SendFault> sendFault{nullptr};
}  // namespace

void UdpPort::setReceiveFault(ReceiveFault fault) { receiveFault.store(fault); }
void UdpPort::setSendFault(SendFault fault) { sendFault.store(fault); }

UdpPort::UdpPort(asio::io_context& io)
    : socket_(io), retryTimer_(io), gatherTimer_(io), sendBuf_(std::make_unique<uint8_t[]>(kSendBufferSize)) {}

UdpPort::~UdpPort() { close(); }

Error UdpPort::adopt(platform::NativeSocket fd, bool ipv6) {
  fd_ = fd;
  ipv6_ = ipv6;
  return assignToReactor();
}

// Hands fd_ to asio (at the start, and after a gathered read); a descriptor
// asio refuses is closed.
Error UdpPort::assignToReactor() {
  asio::error_code ec;
  socket_.assign(ipv6_ ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                 static_cast<asio::ip::udp::socket::native_handle_type>(fd_), ec);
  if (!ec) return std::nullopt;
  platform::closeUdpSocket(fd_);
  return ec.message();
}

Error UdpPort::openServer(uint16_t port) {
  std::string why;
  platform::NativeSocket fd = platform::openUdpServerSocket(port, why);
  if (fd == platform::kInvalidSocket) return why;
  // Stands in for the destination when the OS reports none.
  local_ = platform::loopbackAddress(true, port);
  return adopt(fd, true);
}

Error UdpPort::openClient(const platform::SockAddr& remote) {
  std::string why;
  platform::NativeSocket fd = platform::openUdpClientSocket(remote, local_, why);
  if (fd == platform::kInvalidSocket) return why;
  return adopt(fd, remote.isIPv6());
}

void UdpPort::startReading(UdpReceiver& receiver) {
  receiver_ = &receiver;
  waitReadable();
}

void UdpPort::close() {
  receiver_ = nullptr;
  held_.data.clear();
  writers_.clear();
  retryTimer_.cancel();
  gatherTimer_.cancel();
  if (outOfReactor_) {
    outOfReactor_ = false;
    platform::closeUdpSocket(fd_);
  }
  asio::error_code ignored;
  socket_.close(ignored);
}

void UdpPort::waitReadable() {
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && self->receiver_) self->onReadable();
  });
}

void UdpPort::onReadable() {
  bool got = false;
  for (int round = 0; round < kBatchesPerTurn; ++round) {
    const ReceiveFault fault = receiveFault.load();
    const int n = fault && fault() ? -1 : platform::udpReceiveBatch(fd_, batch_, local_);
    if (n == platform::kUdpPeerUnreachable) {
      receiver_->onPeerUnreachable();
      if (!receiver_) return;
      continue;
    }
    if (n < 0) {
      // Transient errors come back as 0; this is a failure of the socket.
      if (!receiver_->onReceiveFailed(platform::lastSocketError()) || !receiver_) return;
      retryTimer_.expires_after(std::chrono::milliseconds(50));
      retryTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->receiver_) self->waitReadable();
      });
      return;
    }
    for (int i = 0; i < n && receiver_; ++i) receiver_->onDatagram(batch_.datagrams[i]);
    if (!receiver_) return;  // closed by a receiver
    got = got || n > 0;
    if (static_cast<size_t>(n) < platform::UdpRecvBatch::kMaxDatagrams) {
      readNext(got);
      return;
    }
  }
  // Not drained. Asio watches the socket edge-triggered, so waiting for
  // readiness would leave these datagrams (ACKs among them) until the next
  // one arrives: continue from the queue, after the handlers already waiting.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->receiver_) self->onReadable();
  });
}

// A steady flow (datagrams now and in a turn moments ago) sends the next
// ones a fraction of a millisecond behind: reading again a moment later
// takes several in one turn, so one receive call, one write pass, one ACK
// and one relay send serve them all, where reading on readiness did that
// for each (at 100 Mbit/s that was most of the engine's CPU time). Asio
// watches the socket edge-triggered and would wake the thread for every
// arrival meanwhile, to find nothing to do, so the socket leaves its reactor
// for the wait (two epoll_ctl calls in place of a wake-up per datagram).
// A quiet socket is waited on at once, so a lone datagram (a keystroke) is
// read the moment it arrives, and so is everything on a short path, where
// the wait would cost more than it saves.
void UdpPort::readNext(bool gotDatagrams) {
  const auto gather = platform::udpReceiveGather();
  const auto now = std::chrono::steady_clock::now();
  const bool steady = gotDatagrams && now - lastDatagrams_ < kSteadyGap;
  if (gotDatagrams) lastDatagrams_ = now;
  if (!steady || gather.count() == 0 || !receiver_->readsMayGather()) {
    waitReadable();
    return;
  }
  leaveReactor();
  gatherTimer_.expires_after(gather);
  gatherTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || !self->receiver_) return;
    if (self->rejoinReactor()) self->onReadable();
  });
}

void UdpPort::leaveReactor() {
  // Not while a send waits for room: the wait belongs to the reactor.
  if (outOfReactor_ || writeWaitArmed_ || !socket_.is_open()) return;
  asio::error_code ec;
  socket_.release(ec);
  outOfReactor_ = !ec;
}

bool UdpPort::rejoinReactor() {
  if (!outOfReactor_) return true;
  outOfReactor_ = false;
  Error err = assignToReactor();
  if (!err) return true;
  if (receiver_) receiver_->onReceiveFailed(*err);
  return false;
}

platform::UdpSendResult UdpPort::send(const platform::SockAddr& remote, const platform::SockAddr* local, uint8_t ecn,
                                      const uint8_t* data, size_t len, size_t segment, size_t& sent) {
  if (!isOpen()) {
    sent = len;
    return platform::UdpSendResult::Failed;
  }
  if (const SendFault fault = sendFault.load(std::memory_order_relaxed); fault && fault()) {
    sent = 0;
    return platform::UdpSendResult::WouldBlock;
  }
  return platform::udpSendSegments(fd_, remote, local, ecn, data, len, segment, sent);
}

platform::UdpSendResult UdpPort::sendOrHold(const platform::SockAddr& remote, const platform::SockAddr* local,
                                            uint8_t ecn, const uint8_t* data, size_t len, size_t segment,
                                            const std::weak_ptr<PortWriter>& writer) {
  if (blocked()) {
    // Not before the kept batch; loss recovery resends what this carried.
    notifyWhenWritable(writer);
    return platform::UdpSendResult::WouldBlock;
  }
  size_t sent = 0;
  auto r = send(remote, local, ecn, data, len, segment, sent);
  if (r != platform::UdpSendResult::WouldBlock) return r;
  held_.data.assign(data + sent, data + len);
  held_.segment = segment;
  held_.ecn = ecn;
  held_.remote = remote;
  held_.fromLocal = local != nullptr;
  if (local) held_.local = *local;
  notifyWhenWritable(writer);
  waitWritable();
  return r;
}

void UdpPort::notifyWhenWritable(const std::weak_ptr<PortWriter>& writer) {
  if (isOpen()) writers_.insert(writer);
}

void UdpPort::waitWritable() {
  if (!rejoinReactor() || writeWaitArmed_ || !socket_.is_open()) return;
  writeWaitArmed_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    self->writeWaitArmed_ = false;
    if (ec || !self->socket_.is_open()) return;
    self->flushHeld();
  });
}

void UdpPort::flushHeld() {
  if (blocked()) {
    size_t sent = 0;
    auto r = send(held_.remote, held_.fromLocal ? &held_.local : nullptr, held_.ecn, held_.data.data(),
                  held_.data.size(), held_.segment, sent);
    if (r == platform::UdpSendResult::WouldBlock) {
      held_.data.erase(held_.data.begin(), held_.data.begin() + static_cast<std::ptrdiff_t>(sent));
      waitWritable();
      return;
    }
    held_.data.clear();
  }
  auto writers = std::move(writers_);
  writers_.clear();
  for (auto& w : writers) {
    if (auto writer = w.lock()) writer->onPortWritable();
  }
}

}  // namespace velorift
