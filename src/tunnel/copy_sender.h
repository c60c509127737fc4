#pragma once
// Sends the copies of small writes that RedundantSend keeps (redundant_send.h)
// when they are due, on a timer of its own, and the parity of the writes
// they leave alone (parity_send.h) as soon as a group is complete. One per
// connection, engine thread; the connection hands it each write's packets
// and how the write ended.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <string>

#include "platform/udp.h"
#include "tunnel/parity_send.h"
#include "tunnel/redundant_send.h"

namespace velorift {

class UdpPort;

class CopySender {
 public:
  CopySender(asio::io_context& io, const RedundancyLimits& limits, const ParityLimits& parity)
      : plan_(limits), parity_(parity), timer_(io) {}
  CopySender(const CopySender&) = delete;
  CopySender& operator=(const CopySender&) = delete;

  // Where copies go: the connection's ngtcp2 state (its path and congestion
  // window decide), its port, and whether it is the server (which names
  // the source address). `lifetime`: the connection, kept alive while a
  // due copy is sent.
  void attach(ngtcp2_conn* conn, std::shared_ptr<UdpPort> port, bool server, std::weak_ptr<void> lifetime);
  // The connection moved to another socket: copies of what the old one sent
  // stay behind.
  void moveTo(std::shared_ptr<UdpPort> port);
  // The connection is gone: nothing more is sent.
  void stop();

  bool enabled() const { return plan_.enabled(); }
  // One run of the connection's writer: each packet as written, then how it
  // ended (see RedundantSend).
  void beginWrite(bool handshakeDone);
  // How much of `maxUdp` the next packet may take (room for a parity trailer).
  size_t packetRoom(size_t maxUdp) const { return enabled() ? parity_.packetRoom(maxUdp) : maxUdp; }
  void packetWritten(const uint8_t* data, size_t len, const platform::SockAddr& local,
                     const platform::SockAddr& remote, uint8_t ecn);
  // The parity datagrams that go now, right behind the packets they cover
  // (not those of a write the copies may yet repeat: endWrite decides).
  std::vector<ParitySend::Datagram> parityReady(ngtcp2_tstamp now);
  void endWrite(const WriteSummary& w);
  // ngtcp2 declared `packets` packets with stream data lost.
  void lost(uint64_t packets, ngtcp2_tstamp now) { plan_.lost(packets, now); }
  // " | repeated writes ..." for the connection's state report (empty when off).
  // `repair`: what the receiving side rebuilt from the peer's parity.
  std::string describe(const std::string& repair) const;

 private:
  void arm(ngtcp2_tstamp due);
  void sendDue();
  void send(const StoredDatagram& d);

  RedundantSend plan_;
  ParitySend parity_;
  asio::steady_timer timer_;
  ngtcp2_tstamp timerAt_ = 0;  // 0: not armed
  ngtcp2_conn* conn_ = nullptr;
  std::shared_ptr<UdpPort> port_;
  bool server_ = false;
  std::weak_ptr<void> lifetime_;
};

}  // namespace velorift
