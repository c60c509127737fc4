/*
 * Checks the JSON text sent out, the JSON bodies read in, and the control page built into the
 * program. Answers go through toWire and are compared byte for byte. The two body readers return
 * an optional that is empty on refusal, so their tables list the verdict and the value separately.
 * The page is examined as one string, first for parts it must contain, then for references to
 * outside resources.
 */
#include <gtest/gtest.h>

#include "control/page.h"
#include "control/request_body.h"
#include "control/wire.h"

namespace velorift {
namespace {

using nlohmann::json;

TEST(Wire, ByteOrderCompactEscapedWithFinalLineFeed) {
  // Keys come out in byte order, whatever order they are listed in here: Z (0x5A) sorts before the
  // underscore (0x5F), which sorts before lower-case letters.
  json answer{{"running", true}, {"code", 0}, {"message", "a<b>&c 加速"}, {"Zeta", 1}, {"_x", nullptr}};
  EXPECT_EQ(toWire(answer),
            "{\"Zeta\":1,\"_x\":null,\"code\":0,\"message\":\"a\\u003cb\\u003e\\u0026c 加速\",\"running\":true}\n");
  EXPECT_EQ(toWire(json{{"logs", json::array()}}), "{\"logs\":[]}\n");
  EXPECT_EQ(toWire(json{{"logs", {"[12:00:00] x -> y"}}}), "{\"logs\":[\"[12:00:00] x -\\u003e y\"]}\n");
}

TEST(Wire, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF can't occur in UTF-8, and nlohmann's dump throws on it by default. The answer
  // must still go out, with U+FFFD (EF BF BD) in its place.
  std::string bad = "abc\xff";
  std::string out;
  ASSERT_NO_THROW(out = toWire(json{{"m", bad}}));
  EXPECT_EQ(out, "{\"m\":\"abc\xEF\xBF\xBD\"}\n");
}

TEST(PortBody, Table) {
  struct Case {
    std::string body;
    bool ok;
    int64_t port;
  };
  // Reading checks type, not port range: -1 and INT64_MAX pass, while one more than INT64_MAX is
  // refused. A missing or null port reads as 0, a repeated key takes the last value, and 443.0
  // fails although it is whole.
  const Case cases[] = {
      {R"({"port":443})", true, 443},
      {R"({"PORT":8443})", true, 8443},
      {R"({"Port":1,"other":"x"})", true, 1},
      {R"({"port":65535} trailing garbage)", true, 65535},
      {R"({"port":80}{"port":81})", true, 80},
      {R"({"port":1,"pOrt":2})", true, 2},
      {R"({"port":-1})", true, -1},
      {R"({"port":9223372036854775807})", true, INT64_MAX},
      {R"({})", true, 0},
      {R"(null)", true, 0},
      {R"({"port":null})", true, 0},
      {"", false, 0},
      {"   ", false, 0},
      {R"({"port":"443"})", false, 0},
      {R"({"port":443.5})", false, 0},
      {R"({"port":443.0})", false, 0},
      {R"({"port":4.43e2})", false, 0},
      {R"({"port":9223372036854775808})", false, 0},
      {R"({"port":true})", false, 0},
      {R"({"port":[1]})", false, 0},
      {R"([443])", false, 0},
      {R"(443)", false, 0},
      {R"("x")", false, 0},
      {R"({"port":44)", false, 0},
      {R"({port:44})", false, 0},
  };
  for (const auto& c : cases) {
    auto r = readPortRequest(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // EXPECT_EQ doesn't stop the test, so a wrongly refused body still gets here; testing r keeps
    // the empty optional from being dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(r->port, c.port) << c.body;
    }
  }
}

TEST(AutoStartBody, Table) {
  struct Case {
    std::string body;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {R"({"auto_start":true})", true, true},
      {R"({"AUTO_START":true})", true, true},
      {"{\"auto_\xC5\xBFtart\":true}", true, true},  // U+017F folds to s
      {R"({"auto_start":false})", true, false},
      {R"({})", true, false},
      {R"(null)", true, false},
      {R"({"auto_start":null})", true, false},
      {R"({"autostart":true})", true, false},
      {R"({"auto_start":1})", false, false},
      {R"({"auto_start":"true"})", false, false},
      {"", false, false},
      {R"([true])", false, false},
  };
  for (const auto& c : cases) {
    auto r = readAutoStartRequest(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r && c.ok) {
      EXPECT_EQ(r->autoStart, c.value) << c.body;
    }
  }
}

TEST(Page, IsCompiledInAndSelfContained) {
  std::string page(uiServerHTML);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<title>Velorift RDP - 加速服务端</title>"), std::string::npos);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  // The chart library is inside too; its banner comment names its home,
  // which the page never loads.
  EXPECT_NE(page.find("uPlot"), std::string::npos);
  // Cuts each banner from its opening through the closing two characters, so a link inside one
  // can't trip the search below.
  for (size_t at; (at = page.find("/*!")) != std::string::npos;) page.erase(at, page.find("*/", at) + 2 - at);
  for (const char* outside : {"http://", "https://", "src=", "@import", "url("}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
}  // namespace velorift
