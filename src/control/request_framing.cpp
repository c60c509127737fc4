/*
 * Decides from the received bytes alone whether a request is complete, unfinished or to be
 * refused. frameRequest keeps no state between calls and rescans from the first byte, so the
 * caller must pass everything received since the request began. It walks the head line by line,
 * noting the fields that affect framing, and picks a verdict only once the blank line is found.
 * The request line also goes through decodedPath and the route table, so an escaped path is
 * classed like its plain spelling.
 */
#include "control/request_framing.h"

#include <cstdint>
#include <optional>

#include "control/routes.h"

namespace velorift {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The trailing CR goes too, because lines are split at LF and still carry it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal length of at most 19 digits; nullopt for anything else.
std::optional<std::uint64_t> parseLength(std::string_view v) {
  // Nineteen nines stay below 2^64, so the sum cannot overflow; a twentieth digit could.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool takesServiceLock(std::string_view requestLine) {
  auto first = requestLine.find(' ');
  if (first == std::string_view::npos) return false;
  auto rest = requestLine.substr(first + 1);
  std::string path = decodedPath(rest.substr(0, rest.find(' ')));
  const RouteInfo* r = findRoute(path);
  return r != nullptr && r->takesServiceLock;
}

}  // namespace

std::string decodedPath(std::string_view target) {
  // The query is cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives "/a?b".
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    int hi = 0, lo = 0;
    // An incomplete or non-hex escape is copied as it stands: "%4" at the end stays "%4", while
    // "%74" gives 7 * 16 + 4 = 116, 't'.
    if (target[i] == '%' && i + 2 < target.size() && (hi = hexValue(target[i + 1])) >= 0 &&
        (lo = hexValue(target[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

RequestFrame frameRequest(std::string_view received, const RequestLimits& limits) {
  RequestFrame frame;
  // Lines end with LF; the head ends at the first line after the request
  // line that is just CR LF (the HTTP library reads the head the same way).
  std::size_t lineStart = 0;
  std::size_t headEnd = 0;
  std::string_view requestLine;
  std::optional<std::uint64_t> contentLength;
  bool chunkedOrOther = false;
  bool malformed = false;
  while (true) {
    std::size_t lf = received.find('\n', lineStart);
    // An LF at or past the cap implies that at least maxHead bytes arrived, so it always ends as
    // HeadTooLarge; NeedMore remains only for shorter input.
    if (lf == std::string_view::npos || lf >= limits.maxHead) {
      if (received.size() >= limits.maxHead) frame.kind = RequestFrame::Kind::HeadTooLarge;
      return frame;
    }
    std::string_view line = received.substr(lineStart, lf - lineStart);  // without the LF
    lineStart = lf + 1;
    if (requestLine.empty()) {
      requestLine = line;
      continue;
    }
    if (line == "\r") {
      headEnd = lineStart;
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
      auto n = parseLength(value);
      // Repeated equal lengths pass. Once set, the flag stays, whatever later fields say.
      if (!n || (contentLength && *contentLength != *n)) malformed = true;
      if (n) contentLength = n;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      chunkedOrOther = true;
    } else if (equalsNoCase(name, "Expect")) {
      frame.expectsContinue = equalsNoCase(value, "100-continue");
    }
  }
  frame.takesServiceLock = takesServiceLock(requestLine);
  if (malformed) {
    frame.kind = RequestFrame::Kind::Malformed;
  } else if (chunkedOrOther) {
    frame.kind = RequestFrame::Kind::LengthRequired;
  } else if (contentLength && *contentLength > limits.maxBody) {
    frame.kind = RequestFrame::Kind::BodyTooLarge;
  } else {
    // The length is at most maxBody here, so the sum stays small. A 120-byte head with length 10
    // needs 130 bytes; bytes beyond those are not counted in the frame.
    std::size_t total = headEnd + static_cast<std::size_t>(contentLength.value_or(0));
    if (received.size() >= total) {
      frame.kind = RequestFrame::Kind::Complete;
      frame.length = total;
      frame.expectsContinue = false;
    }
  }
  return frame;
}

}  // namespace velorift
