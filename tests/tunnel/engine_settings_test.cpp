// The programs' engine switches: each takes its range and nothing else.
#include "tunnel/engine_settings.h"

#include <gtest/gtest.h>

namespace velorift {
namespace {

TEST(EngineSettings, TransmissionsTakeAutoOrOneToFour) {
  struct Case {
    const char* text;
    bool ok;
    int transmissions;
  };
  const Case cases[] = {
      {"auto", true, 0}, {"1", true, 1}, {"4", true, 4}, {"0", false, 3},  {"5", false, 3},
      {"", false, 3},    {"2x", false, 3}, {"-1", false, 3}, {"Auto", false, 3}, {"03", false, 3},
  };
  for (const auto& c : cases) {
    EngineSettings es;
    // The preset 3 is a valid count that no accepted row produces, so a refused text that still
    // wrote something would show. For "5" the parser must return false and leave 3, while "auto"
    // must replace it with 0.
    es.transmissions = 3;
    EXPECT_EQ(c.ok, parseTransmissions(c.text, es)) << '"' << c.text << '"';
    EXPECT_EQ(c.transmissions, es.transmissions) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velorift
