#include "tunnel/udp_port.h"

#include <atomic>

#include "tunnel/quic_connection.h"

namespace velorift {

namespace {
// Batches per read turn, so timers and TCP relays get their share.
constexpr int kBatchesPerTurn = 8;
std::atomic<UdpPort::ReceiveFault> receiveFault{nullptr};
}  // namespace

void UdpPort::setReceiveFault(ReceiveFault fault) { receiveFault.store(fault); }

UdpPort::UdpPort(asio::io_context& io)
    : socket_(io), retryTimer_(io), sendBuf_(std::make_unique<uint8_t[]>(kSendBufferSize)) {}

UdpPort::~UdpPort() { close(); }

Error UdpPort::adopt(platform::NativeSocket fd, bool ipv6) {
  asio::error_code ec;
  socket_.assign(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                 static_cast<asio::ip::udp::socket::native_handle_type>(fd), ec);
  if (ec) {
    platform::closeUdpSocket(fd);
    return ec.message();
  }
  fd_ = fd;
  return std::nullopt;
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
  writeWaiters_.clear();
  retryTimer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

void UdpPort::waitReadable() {
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && self->receiver_) self->onReadable();
  });
}

void UdpPort::onReadable() {
  for (int round = 0; round < kBatchesPerTurn; ++round) {
    const ReceiveFault fault = receiveFault.load();
    const int n = fault && fault() ? -1 : platform::udpReceiveBatch(fd_, batch_, local_);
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
    if (static_cast<size_t>(n) < platform::UdpRecvBatch::kMaxDatagrams) {
      waitReadable();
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

platform::UdpSendResult UdpPort::send(const platform::SockAddr& remote, const platform::SockAddr* local, uint8_t ecn,
                                      const uint8_t* data, size_t len, size_t segment, size_t& sent) {
  if (!socket_.is_open()) {
    sent = len;
    return platform::UdpSendResult::Failed;
  }
  return platform::udpSendSegments(fd_, remote, local, ecn, data, len, segment, sent);
}

void UdpPort::waitWritable(const std::shared_ptr<QuicConnection>& conn) {
  if (!socket_.is_open()) return;
  writeWaiters_.insert(conn);
  if (writeWaitArmed_) return;
  writeWaitArmed_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    self->writeWaitArmed_ = false;
    if (ec || !self->socket_.is_open()) return;
    auto waiters = std::move(self->writeWaiters_);
    self->writeWaiters_.clear();
    for (auto& c : waiters) c->resumeSend();
  });
}

}  // namespace velorift
