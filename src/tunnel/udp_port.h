#pragma once
// The engine's UDP socket: batched reads handed to a receiver, sends, and
// what a full socket refused, kept until it takes more (as curl's vquic
// keeps blocked packets in its UDP layer). Shared by the server endpoint and
// the client's link; lives on the engine thread.
#include <asio.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"

namespace velorift {

// A sender that holds back while the port keeps a refused batch; told
// when the port takes sends again.
class PortWriter {
 public:
  virtual ~PortWriter() = default;
  virtual void onPortWritable() = 0;
};

class UdpReceiver {
 public:
  virtual ~UdpReceiver() = default;
  virtual void onDatagram(const platform::UdpDatagram& d) = 0;
  // The socket itself failed. Return true to read on after a short pause
  // (a socket that stays in error must not spin the engine), false to stop.
  virtual bool onReceiveFailed(const std::string& why) = 0;
  // An ICMP report said nothing listens on the peer's port (connected
  // sockets only); reading goes on.
  virtual void onPeerUnreachable() {}
  // Whether a read under a steady flow may wait a moment for more datagrams
  // (UdpPort::readNext): only while every path it serves has a round trip
  // that dwarfs the wait (pathAllowsGather).
  virtual bool readsMayGather() const { return false; }
};

// A path whose minimum round trip (ns) is this long loses nothing to reads
// that wait for datagrams to gather; on a shorter one (a LAN, loopback) the
// wait would hold back the ACKs the sender's window turns on.
inline constexpr uint64_t kGatherMinRttNs = 20'000'000;
inline bool pathAllowsGather(uint64_t minRttNs) { return minRttNs != UINT64_MAX && minRttNs >= kGatherMinRttNs; }

class UdpPort : public std::enable_shared_from_this<UdpPort> {
 public:
  explicit UdpPort(asio::io_context& io);
  ~UdpPort();
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // The tunnel's listening socket on `port` (every local address).
  Error openServer(uint16_t port);
  // A socket connected to `remote` on a fresh local port.
  Error openClient(const platform::SockAddr& remote);
  const platform::SockAddr& local() const { return local_; }
  bool isOpen() const { return socket_.is_open() || outOfReactor_; }

  // Starts the read loop; `receiver` must outlive the port or close it first.
  void startReading(UdpReceiver& receiver);
  // Closes the socket (the port is free when this returns) and forgets the
  // receiver and every connection waiting to send.
  void close();

  // One send; what the socket refuses is dropped (stateless answers, a
  // close, copies). `local` picks the source address (server); null on a
  // connected socket.
  platform::UdpSendResult send(const platform::SockAddr& remote, const platform::SockAddr* local, uint8_t ecn,
                               const uint8_t* data, size_t len, size_t segment, size_t& sent);
  // A connection's batch: what a full socket refuses (WouldBlock) is kept
  // and goes out first once the socket is writable again; then `writer` is
  // told. While a batch is kept, nothing more is sent: WouldBlock at once.
  platform::UdpSendResult sendOrHold(const platform::SockAddr& remote, const platform::SockAddr* local, uint8_t ecn,
                                     const uint8_t* data, size_t len, size_t segment,
                                     const std::weak_ptr<PortWriter>& writer);
  // A refused batch waits: writers hold back until told.
  bool blocked() const { return !held_.data.empty(); }
  // `writer` is told once the kept batch has gone out.
  void notifyWhenWritable(const std::weak_ptr<PortWriter>& writer);
  // Where connections build their packets: one buffer for every connection
  // of the engine, as they write one at a time and send (or the port copies
  // what the socket refused) before the next one starts.
  static constexpr size_t kSendBufferSize = 64 * 1024;
  uint8_t* sendBuffer() { return sendBuf_.get(); }

  // Tests: when set, called before each receive of every port; true makes
  // that receive fail as a broken socket's would. Any thread may set it.
  using ReceiveFault = bool (*)();
  static void setReceiveFault(ReceiveFault fault);
  // Tests: when set, called before each send of every port; true refuses
  // that send as a full socket would.
  using SendFault = bool (*)();
  static void setSendFault(SendFault fault);

 private:
  Error adopt(platform::NativeSocket fd, bool ipv6);
  Error assignToReactor();
  void waitReadable();
  void onReadable();
  void readNext(bool gotDatagrams);
  void waitWritable();
  void flushHeld();
  // While a read gathers, the socket leaves asio's reactor (see readNext).
  void leaveReactor();
  bool rejoinReactor();

  asio::ip::udp::socket socket_;
  asio::steady_timer retryTimer_;
  asio::steady_timer gatherTimer_;
  std::chrono::steady_clock::time_point lastDatagrams_{};  // the latest turn that read any
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  bool ipv6_ = false;
  bool outOfReactor_ = false;  // released from socket_ while a read gathers; still ours
  platform::SockAddr local_;
  platform::UdpRecvBatch batch_;
  std::unique_ptr<uint8_t[]> sendBuf_;
  UdpReceiver* receiver_ = nullptr;
  // The batch a full socket refused.
  struct Held {
    std::vector<uint8_t> data;
    size_t segment = 0;
    uint8_t ecn = 0;
    platform::SockAddr remote, local;
    bool fromLocal = false;  // send from `local` (server)
  };
  Held held_;
  bool writeWaitArmed_ = false;
  std::set<std::weak_ptr<PortWriter>, std::owner_less<std::weak_ptr<PortWriter>>> writers_;
};

}  // namespace velorift
