/*
 * Turns the text of command switches into engine settings. Numbers pass through parseBounded,
 * which writes its result only after checking form and range, so a refused value leaves the
 * setting as it was.
 */
#include "tunnel/engine_settings.h"

namespace velorift {

namespace {

// A decimal of at most `digits` digits no larger than `max`.
bool parseBounded(const std::string& text, size_t digits, uint64_t max, uint64_t& out) {
  // The length check also keeps stoull from throwing on overflow. Signs and spaces fail the digit
  // test, and leading zeros count as digits: with 3 digits and a maximum of 100, 007 gives 7 but
  // 0100 is refused.
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t v = std::stoull(text);
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool parseCongestionControl(const std::string& name, ngtcp2_cc_algo& out) {
  if (name == "reno") out = NGTCP2_CC_ALGO_RENO;
  else if (name == "cubic") out = NGTCP2_CC_ALGO_CUBIC;
  else if (name == "bbr") out = NGTCP2_CC_ALGO_BBR;
  else if (name == "bbr2") out = NGTCP2_CC_ALGO_BBR2;
  else return false;
  return true;
}

const char* congestionControlName(ngtcp2_cc_algo algo) {
  switch (algo) {
    case NGTCP2_CC_ALGO_RENO: return "reno";
    case NGTCP2_CC_ALGO_CUBIC: return "cubic";
    case NGTCP2_CC_ALGO_BBR: return "bbr";
    case NGTCP2_CC_ALGO_BBR2: return "bbr2";
  }
  return "?";
}

bool parseOutageProbe(const std::string& ms, EngineSettings& es) {
  return parseBounded(ms, 5, 10000, es.outageProbeMs);
}

bool parseRedundancy(const std::string& ms, EngineSettings& es) {
  return parseBounded(ms, 3, 100, es.redundancyMs);
}

bool parseTransmissions(const std::string& n, EngineSettings& es) {
  if (n == "auto") {
    es.transmissions = 0;
    return true;
  }
  uint64_t v = 0;
  // A typed 0 is refused because the field uses 0 for auto.
  if (!parseBounded(n, 1, 4, v) || v == 0) return false;
  es.transmissions = static_cast<int>(v);
  return true;
}

bool parseParity(const std::string& v, EngineSettings& es) {
  if (v != "on" && v != "off") return false;
  es.parity = v == "on";
  return true;
}

bool parseRetryThreshold(const std::string& n, EngineSettings& es) {
  // Parsed into a local because the field is a size_t, while parseBounded writes a uint64_t.
  uint64_t v = 0;
  if (!parseBounded(n, 6, 999999, v)) return false;
  es.retryThreshold = static_cast<size_t>(v);
  return true;
}

}  // namespace velorift
