// Stands in for mstsc / xfreerdp in tests of velorift-client --rdp: takes
// /v:HOST:PORT as they do, connects there, sends VELORIFT_STAND_IN_BYTES
// (default 1 MiB) of a known pattern while reading as many back from an echo
// service, and reports on standard output. Exit status 0 when every byte
// came back exactly, 3 when not, 4 on a bad argument or failed connection.
// VELORIFT_STAND_IN_HOLD=1: after the exchange, print "stand-in: holding"
// and stay 30 s whatever happens to the connection (a test ends it sooner,
// or shows that nobody did). VELORIFT_STAND_IN_EXIT=N:
// end with status N after a successful exchange.
#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pattern.h"

namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

int report(int status, const std::string& line) {
  std::printf("stand-in: %s\n", line.c_str());
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).rfind("/v:", 0) != 0) return report(4, "usage: rdp_stand_in /v:HOST:PORT");
  const std::string target = std::string(argv[1]).substr(3);
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return report(4, "bad target " + target);
  const std::size_t bytes = std::stoul(env("VELORIFT_STAND_IN_BYTES", "1048576"));
  const std::string out = velorift::test::standInPattern(bytes);

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::error_code ec;
  sock.connect({asio::ip::make_address(target.substr(0, colon), ec),
                static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))},
               ec);
  if (ec) return report(4, "cannot connect to " + target + ": " + ec.message());
  report(0, "connected to " + target);

  std::thread writer([&] {
    asio::error_code wec;
    asio::write(sock, asio::buffer(out), wec);
  });
  std::string in;
  std::string buf(65536, '\0');
  while (in.size() < bytes) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    in.append(buf.data(), n);
    if (ec) break;
  }
  writer.join();
  if (in != out) {
    return report(3, "mismatch: sent " + std::to_string(bytes) + " bytes, got " + std::to_string(in.size()) +
                         (in.size() == bytes ? " that differ" : ""));
  }
  report(0, std::to_string(bytes) + " bytes echoed exactly");
  if (env("VELORIFT_STAND_IN_HOLD", "") == "1") {
    report(0, "holding");
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return std::stoi(env("VELORIFT_STAND_IN_EXIT", "0"));
}
