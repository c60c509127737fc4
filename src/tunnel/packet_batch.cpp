#include "tunnel/packet_batch.h"

#include <cstring>

#include "tunnel/quic_types.h"

namespace velorift {

namespace {
constexpr size_t kMaxBatchPackets = 40;  // one GSO send stays below 64 KiB
}  // namespace

bool PacketBatch::add(const ngtcp2_path& path, uint8_t ecn, size_t len, size_t maxUdp) {
  uint8_t* buf = port_.sendBuffer();
  if (count_ > 0 && (!ngtcp2_path_eq(&path_.path, &path) || ecn != ecn_ || len > segment_)) {
    const size_t at = len_;
    if (!flush()) return false;
    std::memmove(buf, buf + at, len);
  }
  if (count_ == 0) {
    ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                             nullptr);
    ecn_ = ecn;
    segment_ = len;
  }
  len_ += len;
  ++count_;
  // A shorter packet ends a GSO batch; so do its size limits.
  if (len < segment_ || count_ >= kMaxBatchPackets || len_ + maxUdp > UdpPort::kSendBufferSize) return flush();
  return true;
}

bool PacketBatch::flush() {
  if (len_ == 0) return true;
  const platform::SockAddr remote = fromNgAddr(path_.path.remote), local = fromNgAddr(path_.path.local);
  const auto r = port_.sendOrHold(remote, server_ ? &local : nullptr, ecn_, port_.sendBuffer(), len_, segment_, writer_);
  len_ = 0;
  count_ = 0;
  // Other hard send errors are left to QUIC's loss recovery and idle timeout.
  if (r == platform::UdpSendResult::NoRoute) noRoute_ = true;
  return r != platform::UdpSendResult::WouldBlock;
}

}  // namespace velorift
