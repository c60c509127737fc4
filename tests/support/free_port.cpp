/*
 * Draws random numbers from a fixed range until one can be bound for both UDP and TCP. The sockets
 * close on return, so the port is free again but not reserved.
 */
#include "support/free_port.h"

#include <asio.hpp>
#include <random>

namespace support {

namespace {
// Below Linux's ip_local_port_range (32768-60999) and Windows' dynamic ports
// (49152-65535), above the well-known and most registered services.
constexpr uint16_t kLow = 20000;
constexpr uint16_t kHigh = 32767;
}  // namespace

uint16_t freeTunnelPort() {
  // Seeded once and kept between calls, so each call continues the sequence.
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLow, kHigh);
  asio::io_context io;
  for (;;) {
    const auto port = static_cast<uint16_t>(pick(rng));
    asio::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v6(), ec);
    // Must come before the bind: it makes the IPv6 socket claim the IPv4 addresses too.
    if (!ec) u.set_option(asio::ip::v6_only(false), ec);
    if (!ec) u.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (ec) continue;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v6(), ec);
    if (!ec) t.set_option(asio::ip::v6_only(false), ec);
    if (!ec) t.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (!ec) return port;
  }
}

}  // namespace support
