#pragma once
// A flood of client Initials from forged source addresses, for
// `velorift-bench --mode flood` (root only). A network namespace of its own
// (vr-retry-<pid>) is joined to this one by a veth pair; 10.214.0.0/16 is
// routed into it and taken there as local addresses (an AnyIP route), so the
// flooder sends from any address of that subnet through a raw socket and
// receives what the server answers each one.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

class SpoofedFlood {
 public:
  // Creates the namespace and the link; error() says why it could not.
  SpoofedFlood();
  ~SpoofedFlood();  // removes them
  const std::string& error() const { return error_; }
  // The address of this namespace's end of the link, for the server.
  static const char* serverAddress() { return "10.213.0.1"; }

  struct Result {
    long sent = 0;            // Initials sent, each from an address of its own
    long answered = 0;        // addresses that got anything back
    long retries = 0;         // Retry packets received
    long bytesIn = 0;         // what the forged addresses sent
    long bytesOut = 0;        // what the server sent them
    double maxRatio = 0;      // the largest out/in of one address
  };
  // Sends each datagram in turn from a new address of the subnet, `rate` per
  // second, to serverAddress():port; then listens `drainMs` more for late
  // answers (retransmissions of half-open handshakes).
  Result run(const std::vector<std::vector<uint8_t>>& initials, uint16_t port, int rate, int drainMs);

 private:
  bool sh(const std::string& cmd);
  std::string ns_, veth_;
  std::string error_;
};

}  // namespace bench
