#pragma once
// The engine's UDP socket: batched reads handed to a receiver, sends, and
// the wait for the socket to take more after it refused a send. Shared by
// the server endpoint and the client's link; lives on the engine thread.
#include <asio.hpp>

#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "platform/udp.h"

namespace velorift {

class QuicConnection;

class UdpReceiver {
 public:
  virtual ~UdpReceiver() = default;
  virtual void onDatagram(const platform::UdpDatagram& d) = 0;
  // The socket itself failed. Return true to read on after a short pause
  // (a socket that stays in error must not spin the engine), false to stop.
  virtual bool onReceiveFailed(const std::string& why) = 0;
};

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
  bool isOpen() const { return socket_.is_open(); }

  // Starts the read loop; `receiver` must outlive the port or close it first.
  void startReading(UdpReceiver& receiver);
  // Closes the socket (the port is free when this returns) and forgets the
  // receiver and every connection waiting to send.
  void close();

  // `local` picks the source address (server); null on a connected socket.
  platform::UdpSendResult send(const platform::SockAddr& remote, const platform::SockAddr* local, uint8_t ecn,
                               const uint8_t* data, size_t len, size_t segment, size_t& sent);
  // The socket refused a send: `conn` resumes once it is writable.
  void waitWritable(const std::shared_ptr<QuicConnection>& conn);
  // Where connections build their packets: one buffer for every connection
  // of the engine, as they write one at a time and send (or copy what the
  // socket refused) before the next one starts.
  static constexpr size_t kSendBufferSize = 64 * 1024;
  uint8_t* sendBuffer() { return sendBuf_.get(); }
  // The connection is gone and no longer waits.
  void forget(const std::shared_ptr<QuicConnection>& conn) { writeWaiters_.erase(conn); }

  // Tests: when set, called before each receive of every port; true makes
  // that receive fail as a broken socket's would. Any thread may set it.
  using ReceiveFault = bool (*)();
  static void setReceiveFault(ReceiveFault fault);

 private:
  Error adopt(platform::NativeSocket fd, bool ipv6);
  void waitReadable();
  void onReadable();

  asio::ip::udp::socket socket_;
  asio::steady_timer retryTimer_;
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  platform::SockAddr local_;
  platform::UdpRecvBatch batch_;
  std::unique_ptr<uint8_t[]> sendBuf_;
  UdpReceiver* receiver_ = nullptr;
  bool writeWaitArmed_ = false;
  std::set<std::shared_ptr<QuicConnection>> writeWaiters_;
};

}  // namespace velorift
