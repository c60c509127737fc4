#pragma once
// Packets of one path and ECN marking, of equal size but maybe a shorter
// last one, gathered at the front of the port's send buffer: one GSO send.
// The connection's writer builds one per pass.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tunnel/udp_port.h"

namespace velorift {

class PacketBatch {
 public:
  // `server`: sends name their source address. `writer` is told when a send
  // the socket refused has gone out after all (UdpPort::sendOrHold).
  PacketBatch(UdpPort& port, bool server, std::weak_ptr<PortWriter> writer)
      : port_(port), server_(server), writer_(std::move(writer)) {}

  // Where the next packet is to be written.
  uint8_t* next() const { return port_.sendBuffer() + len_; }
  // The packet of `len` bytes just written at next() joins the batch, or the
  // batch goes first when it cannot. False when the socket refused a send
  // (the port holds it until the socket is writable).
  bool add(const ngtcp2_path& path, uint8_t ecn, size_t len, size_t maxUdp);
  bool flush();
  // A send found no route: the local address or network is gone.
  bool noRoute() const { return noRoute_; }

 private:
  UdpPort& port_;
  const bool server_;
  std::weak_ptr<PortWriter> writer_;
  ngtcp2_path_storage path_;
  uint8_t ecn_ = 0;
  size_t len_ = 0;
  size_t segment_ = 0;
  size_t count_ = 0;
  bool noRoute_ = false;
};

}  // namespace velorift
