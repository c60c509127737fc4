// The settings file's text form: decoding rules and the byte-exact writer.
#include <gtest/gtest.h>

#include <string>

#include "settings/config.h"

namespace velorift {
namespace {

// The settings that a decode starts from. Non-empty text and non-zero ports make it visible when
// the decoder clears a member it should have left alone.
Config base() { return Config{"node_base", "198.51.100.1", 443, 3389, false}; }

// `want` is the whole Config after the call, not only the members that changed, so a case also
// fails when the decoder touches something the text never named.
struct DecodeCase {
  const char* name;
  std::string text;
  bool decodes;
  Config want;
};

// Takes a plain function pointer, so the lambdas in the table must not capture. The change is made
// on a fresh copy of base(), and a case spells out only the members that differ.
Config with(void (*change)(Config&)) {
  Config c = base();
  change(c);
  return c;
}

TEST(DecodeConfigJson, MembersAndTypes) {
  // Kept apart from the raw literals because R"(...)" would not turn \xEF into a byte.
  const std::string bom = "\xEF\xBB\xBF";
  // The bool reports whether the text is one JSON object, not whether its members were usable.
  // With {"tunnel_port":"8443","target_port":3390} the call returns true, TunnelPort stays 443 and
  // TargetPort becomes 3390. Ports must be written as integers within int64: 8443.0 and 1e3 are
  // skipped although their values are whole, and so is 9223372036854775808, one past the upper
  // limit.
  const DecodeCase cases[] = {
      {"only tunnel_port", R"({"tunnel_port": 8443})", true,
       with([](Config& c) { c.TunnelPort = 8443; })},
      {"all members", R"({"auth_key":"k1","server_ip":"203.0.113.9","tunnel_port":1,"target_port":2,"auto_start":true})",
       true, Config{"k1", "203.0.113.9", 1, 2, true}},
      {"capitals", R"({"TUNNEL_PORT": 8443, "Auth_Key": "abc"})", true,
       with([](Config& c) { c.TunnelPort = 8443; c.AuthKey = "abc"; })},
      {"text port skipped, others apply", R"({"tunnel_port":"8443","target_port":3390})", true,
       with([](Config& c) { c.TargetPort = 3390; })},
      {"fraction", R"({"tunnel_port":443.5,"auto_start":true})", true,
       with([](Config& c) { c.AutoStart = true; })},
      {"integral float", R"({"tunnel_port":8443.0})", true, base()},
      {"exponent", R"({"tunnel_port":1e3})", true, base()},
      {"beyond int64", R"({"tunnel_port":9223372036854775808,"target_port":7})", true,
       with([](Config& c) { c.TargetPort = 7; })},
      {"beyond uint64", R"({"tunnel_port":99999999999999999999})", true, base()},
      {"beyond double", R"({"tunnel_port":1e400,"target_port":-1e999,"x":[1E400],"auth_key":"k"})", true,
       with([](Config& c) { c.AuthKey = "k"; })},
      {"int64 limits", R"({"tunnel_port":-9223372036854775808,"target_port":9223372036854775807})", true,
       with([](Config& c) { c.TunnelPort = INT64_MIN; c.TargetPort = INT64_MAX; })},
      {"number as key", R"({"auth_key":123,"server_ip":true})", true, base()},
      {"null keeps", R"({"auth_key":null,"tunnel_port":null})", true, base()},
      {"number as flag", R"({"auto_start":1})", true, base()},
      {"structured values", R"({"server_ip":["x"],"tunnel_port":{"a":1},"target_port":5})", true,
       with([](Config& c) { c.TargetPort = 5; })},
      {"unknown ignored", R"({"extra":{"tunnel_port":1},"tunnel_port2":3})", true, base()},
      {"empty key applies", R"({"auth_key":""})", true, with([](Config& c) { c.AuthKey = ""; })},
      {"later duplicate wins", R"({"tunnel_port":1,"TUNNEL_PORT":2})", true,
       with([](Config& c) { c.TunnelPort = 2; })},
      {"later exact wins", R"({"TUNNEL_PORT":2,"tunnel_port":1})", true,
       with([](Config& c) { c.TunnelPort = 1; })},
      {"null duplicate keeps", R"({"tunnel_port":8443,"tunnel_port":null})", true,
       with([](Config& c) { c.TunnelPort = 8443; })},
      {"unicode text", R"({"auth_key":"\u5bc6<&>"})", true,
       with([](Config& c) { c.AuthKey = "\xE5\xAF\x86<&>"; })},
      {"empty object", "{}", true, base()},
      {"surrounding white space", " \r\n\t{\"tunnel_port\":5}\n\n", true,
       with([](Config& c) { c.TunnelPort = 5; })},
      // Not a JSON object: nothing changes at all.
      {"trailing comma", R"({"tunnel_port":8443,})", false, base()},
      {"byte-order mark", bom + R"({"tunnel_port":8443})", false, base()},
      {"array", R"([{"tunnel_port":8443}])", false, base()},
      {"null document", "null", false, base()},
      {"string document", R"("x")", false, base()},
      {"empty", "", false, base()},
      {"trailing garbage", R"({"tunnel_port":8443} x)", false, base()},
      {"comment", "{\"tunnel_port\":8443} // c", false, base()},
      {"truncated", R"({"tunnel_port":8443)", false, base()},
      {"single quotes", "{'tunnel_port':8443}", false, base()},
      {"error after a good member", R"({"tunnel_port":8443,"target_port":01})", false, base()},
  };
  for (const auto& tc : cases) {
    // The decoder updates its argument in place, so each case needs a new start or members set by
    // one case would leak into the next.
    Config cfg = base();
    EXPECT_EQ(decodeConfigJson(tc.text, cfg), tc.decodes) << tc.name;
    // Checked after a failed decode too. In the last case a good tunnel_port of 8443 precedes the
    // malformed 01, yet TunnelPort must still be 443, so members may not reach cfg before the
    // whole text has parsed.
    EXPECT_EQ(cfg, tc.want) << tc.name;
  }
}

TEST(DecodeConfigJson, DeepNestingAndJunkStayHarmless) {
  Config cfg = base();
  // The 100000 balanced brackets sit in an unknown member, with tunnel_port after them. Reading 9
  // shows that the parser got through the nesting and carried on; one that recursed for each level
  // could run out of stack here.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"tunnel_port\":9}";
  EXPECT_TRUE(decodeConfigJson(deep, cfg));
  EXPECT_EQ(cfg.TunnelPort, 9);

  cfg = base();
  EXPECT_FALSE(decodeConfigJson(std::string(5000, '['), cfg));
  // The byte 0xFF cannot occur in UTF-8, and the decoder refuses it even in a member it would
  // ignore.
  EXPECT_FALSE(decodeConfigJson(std::string("{\"a\":\"\xff\"}"), cfg));
  // The length 3 is needed: without it the string would end at the NUL and hold only "{", which
  // fails for a different reason.
  EXPECT_FALSE(decodeConfigJson(std::string("{\0}", 3), cfg));
  EXPECT_EQ(cfg, base());
}

TEST(EncodeConfigJson, ByteExactForm) {
  Config cfg{"node_0123456789abcdef", "203.0.113.7", 443, 3389, false};
  EXPECT_EQ(encodeConfigJson(cfg),
            "{\n"
            "  \"auth_key\": \"node_0123456789abcdef\",\n"
            "  \"server_ip\": \"203.0.113.7\",\n"
            "  \"tunnel_port\": 443,\n"
            "  \"target_port\": 3389,\n"
            "  \"auto_start\": false\n"
            "}");

  cfg = Config{"a<b>&c\"d\\e\n\x01/\xE5\xAF\x86", "", -5, 70000, true};
  EXPECT_EQ(encodeConfigJson(cfg),
            "{\n"
            "  \"auth_key\": \"a\\u003cb\\u003e\\u0026c\\\"d\\\\e\\n\\u0001/\xE5\xAF\x86\",\n"
            "  \"server_ip\": \"\",\n"
            "  \"tunnel_port\": -5,\n"
            "  \"target_port\": 70000,\n"
            "  \"auto_start\": true\n"
            "}");
}

TEST(EncodeConfigJson, InvalidUtf8IsReplacedNotFatal) {
  Config cfg{"k\xff", "", 1, 1, false};
  std::string out = encodeConfigJson(cfg);
  // The bad byte comes out as U+FFFD, bytes EF BF BD, so such a key does not survive a round trip.
  EXPECT_NE(out.find("\"k\xEF\xBF\xBD\""), std::string::npos) << out;
}

TEST(ConfigJson, RoundTrip) {
  const Config cases[] = {
      {"node_0123456789abcdef", "203.0.113.7", 443, 3389, false},
      {"<script>&amp;</script>", "::ffff:1.2.3.4", INT64_MAX, INT64_MIN, true},
      {"\xE5\xAF\x86\xE9\x92\xA5 \t\"\\", "", 1, 65535, false},
  };
  for (const auto& c : cases) {
    // The non-empty "y" matters for the third case: its empty ServerIP has to overwrite something
    // to prove that empty text is written and applied.
    Config back{"x", "y", 0, 0, false};
    ASSERT_TRUE(decodeConfigJson(encodeConfigJson(c), back));
    EXPECT_EQ(back, c);
  }
}

}  // namespace
}  // namespace velorift
