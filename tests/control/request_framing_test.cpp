// Where a request ends, decided from the bytes received so far: what the
// connection front holds back, hands to a request thread, or refuses unread.
#include <gtest/gtest.h>

#include "control/request_framing.h"

namespace velorift {
namespace {

using Kind = RequestFrame::Kind;

// An expected length counts the head, its blank line and the body, but nothing behind them. In the
// "body complete" row the head takes 40 bytes and the body 5, giving 45.
TEST(RequestFraming, TableOfHeadsAndBodies) {
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::size_t length;  // for Complete
  };
  // Content-Length decides as soon as the head has ended: 4096 with no body bytes yet still waits,
  // while 4097 is refused without waiting for any. In the last row a bare LF taken as the blank
  // line would end the request at byte 17; the expected 28 proves the search runs on to CR LF CR
  // LF.
  const Case cases[] = {
      {"nothing yet", "", Kind::NeedMore, 0},
      {"request line only", "GET / HTTP/1.1\r\n", Kind::NeedMore, 0},
      {"head without its blank line", "GET / HTTP/1.1\r\nHost: x\r\n", Kind::NeedMore, 0},
      {"a whole GET", get, Kind::Complete, get.size()},
      {"a GET and the next request behind it", get + "GET /", Kind::Complete, get.size()},
      {"POST without Content-Length: empty body", "POST /api/toggle HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Complete, 38},
      {"body announced, not all here", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", Kind::NeedMore, 0},
      {"body complete", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\n12345", Kind::Complete, 45},
      {"body at the cap", "POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n", Kind::NeedMore, 0},
      {"body one past the cap, refused from the head", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
       Kind::BodyTooLarge, 0},
      {"20 MB announced", "POST /api/set_port HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n{", Kind::BodyTooLarge, 0},
      {"a length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Kind::Malformed,
       0},
      {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", Kind::Malformed, 0},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::Malformed, 0},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Kind::Malformed, 0},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", Kind::Complete, 58},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::LengthRequired, 0},
      {"head over the cap", "GET /" + std::string(17000, 'a'), Kind::HeadTooLarge, 0},
      {"a bare LF line is not the end of the head", "GET / HTTP/1.1\r\n\nHost: x\r\n\r\n", Kind::Complete, 28},
  };
  for (const auto& c : cases) {
    RequestFrame f = frameRequest(c.bytes, RequestLimits{});
    EXPECT_EQ(f.kind, c.kind) << c.name;
    // The zeros in the other rows are fillers, so this test fixes no length for an unfinished or
    // refused request.
    if (c.kind == Kind::Complete) {
      EXPECT_EQ(f.length, c.length) << c.name;
    }
  }
}

TEST(RequestFraming, ServiceLockRequestsAreToldApart) {
  // %74 is the letter t, so the third row becomes /api/toggle once its query is cut, and must be
  // flagged like the plain spelling; a match on the raw target would miss it.
  const std::pair<const char*, bool> cases[] = {
      {"POST /api/toggle HTTP/1.1\r\n\r\n", true},
      {"POST /api/set_port HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
      {"POST /api/%74oggle?x=1 HTTP/1.1\r\n\r\n", true},  // httplib decodes the path too
      {"GET /api/status HTTP/1.1\r\n\r\n", false},
      {"GET /api/logs HTTP/1.1\r\n\r\n", false},
      {"POST /api/toggle/ HTTP/1.1\r\n\r\n", false},  // the page, not the toggle
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& [bytes, locked] : cases) {
    RequestFrame f = frameRequest(bytes, RequestLimits{});
    EXPECT_EQ(f.kind, Kind::Complete) << bytes;
    EXPECT_EQ(f.takesServiceLock, locked) << bytes;
  }
}

TEST(RequestFraming, ExpectContinueOnlyWhileTheBodyIsAwaited) {
  // The announced 12 bytes are exactly the body appended further down, so the same head waits when
  // alone and is complete with it.
  std::string head = "POST /api/set_port HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n";
  RequestFrame waiting = frameRequest(head, RequestLimits{});
  EXPECT_EQ(waiting.kind, Kind::NeedMore);
  // A client that sends Expect may hold its body back until it gets an interim 100 reply, so the
  // flag has to be set while the body is still missing.
  EXPECT_TRUE(waiting.expectsContinue);
  RequestFrame done = frameRequest(head + "{\"port\":443}", RequestLimits{});
  EXPECT_EQ(done.kind, Kind::Complete);
  EXPECT_FALSE(done.expectsContinue);
}

TEST(RequestFraming, DecodedPath) {
  EXPECT_EQ(decodedPath("/api/status?x=%41"), "/api/status");
  EXPECT_EQ(decodedPath("/a%2Fb"), "/a/b");
  // Neither %zz nor the cut-off %4 is a valid escape; both stay as literal text instead of failing
  // the call.
  EXPECT_EQ(decodedPath("/bad%zz%4"), "/bad%zz%4");
}

}  // namespace
}  // namespace velorift
