// Parity datagrams come from the network: any sequence of datagrams fed to
// the receiving side must neither crash nor rebuild anything but a short-
// header datagram; and a group built from the input's datagrams, one of them
// withheld, must be rebuilt exactly, whatever their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/parity_datagram.h"
#include "tunnel/parity_repair.h"

using namespace velorift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Datagrams: a length byte (times 8, so full-size ones occur) and that many bytes.
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min<size_t>(size - pos - 1, static_cast<size_t>(data[pos]) * 8 + 1);
    datagrams.emplace_back(data + pos + 1, data + pos + 1 + n);
    pos += 1 + n;
  }
  constexpr ngtcp2_tstamp now = 1000 * NGTCP2_SECONDS;
  ParityRepair any;
  std::vector<uint8_t> out;
  for (const auto& d : datagrams) {
    if (!parity::isParity(d.data(), d.size())) {
      any.received(d.data(), d.size(), now);
    } else if (any.repair(d.data(), d.size(), now, out)) {
      if (out.empty() || (out[0] & 0x80) != 0) std::abort();
    }
  }
  // Members: the datagrams a group accepts with an ID of 8 bytes.
  constexpr size_t kCid = 8;
  parity::Group g;
  std::vector<const std::vector<uint8_t>*> members;
  for (const auto& d : datagrams) {
    if (members.size() == parity::kMaxMembers) break;
    if (!g.accepts(d.data(), d.size(), kCid)) continue;
    g.add(d.data(), d.size(), kCid);
    members.push_back(&d);
  }
  if (members.empty()) return 0;
  const auto par = g.parity();
  const size_t lost = data[0] % members.size();
  ParityRepair r;
  r.repair(par.data(), par.size(), now, out);  // starts the keeping
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != lost) r.received(members[i]->data(), members[i]->size(), now);
  }
  // Members named alike (the same last four bytes) included: each kept
  // datagram stands for one of them.
  if (!r.repair(par.data(), par.size(), now, out) || out != *members[lost]) std::abort();
  return 0;
}
