// Feeds one byte stream to the preamble parser in arbitrary chunkings and
// checks that every chunking gives the same outcome as one-shot parsing, and
// that the outcome agrees with the wire format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/preamble.h"

using velorift::PreambleParser;

namespace {

struct Outcome {
  PreambleParser::State state;
  std::string key;
  size_t consumed;
};

Outcome parse(const uint8_t* data, size_t size, const std::vector<size_t>& chunks) {
  PreambleParser p;
  size_t pos = 0;
  size_t i = 0;
  while (pos < size && !p.done()) {
    size_t want = chunks.empty() ? size - pos : chunks[i++ % chunks.size()];
    if (want > size - pos) want = size - pos;
    size_t took = p.feed(data + pos, want);
    if (took > want) std::abort();                   // consumed more than offered
    if (took < want && !p.done()) std::abort();      // left bytes while still hungry
    pos += took;
    if (took < want) break;                          // preamble ended inside this chunk
  }
  if (p.done() && p.feed(data, size) != 0) std::abort();  // final state takes nothing
  return {p.state(), p.key(), pos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte seeds the chunk sizes (1..16); the rest is the stream.
  if (size == 0) return 0;
  unsigned seed = data[0];
  ++data;
  --size;
  std::vector<size_t> chunks;
  for (int i = 0; i < 8; ++i) {
    seed = seed * 1103515245u + 12345u;
    chunks.push_back(1 + (seed >> 16) % 16);
  }

  Outcome whole = parse(data, size, {});
  Outcome pieces = parse(data, size, chunks);
  Outcome bytewise = parse(data, size, {1});
  for (const Outcome* o : {&pieces, &bytewise}) {
    if (o->state != whole.state || o->key != whole.key || o->consumed != whole.consumed) std::abort();
  }

  using S = PreambleParser::State;
  if (size >= 3 && data[0] != 1 && whole.state != S::BadVersion) std::abort();
  if (size >= 3 && data[0] == 1) {
    size_t len = (size_t(data[1]) << 8) | data[2];
    if (len > 256 && whole.state != S::KeyTooLong) std::abort();
    if (len <= 256 && size >= 3 + len) {
      if (whole.state != S::Complete || whole.consumed != 3 + len) std::abort();
      if (whole.key != std::string(reinterpret_cast<const char*>(data) + 3, len)) std::abort();
    }
  }
  if (whole.state == S::Complete && velorift::buildPreamble(whole.key) !=
      std::string(reinterpret_cast<const char*>(data), whole.consumed)) {
    std::abort();
  }
  return 0;
}
