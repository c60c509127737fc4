#pragma once
// Where one HTTP/1.1 request ends in the bytes received so far, decided before
// any of it reaches a request thread: the connection front holds a request
// until it is complete (so a slow or silent client holds no thread) and
// refuses bodies over the cap from the head alone (so they are never read).
#include <cstddef>
#include <string>
#include <string_view>

namespace velorift {

struct RequestLimits {
  std::size_t maxHead = 16 * 1024;  // request line and header fields
  std::size_t maxBody = 4 * 1024;   // the API's bodies are tens of bytes
};

struct RequestFrame {
  enum class Kind {
    NeedMore,        // head or body not complete yet
    Complete,        // `length` bytes form one request (head and body)
    BodyTooLarge,    // 413: Content-Length over the cap
    HeadTooLarge,    // 431: no end of the head within the cap
    Malformed,       // 400: Content-Length not a number, or two that differ
    LengthRequired,  // 411: Transfer-Encoding (a body of unknown size)
  };
  Kind kind = Kind::NeedMore;
  std::size_t length = 0;
  // The request takes the service lock (toggle, port change) and may wait
  // seconds for it: served apart so status and log polls never queue behind.
  bool takesServiceLock = false;
  // The client waits for "100 Continue" before it sends the body.
  bool expectsContinue = false;
};

// A request without Content-Length has an empty body (HTTP/1.1 message
// framing), so a bodiless POST is complete with its head.
RequestFrame frameRequest(std::string_view received, const RequestLimits& limits);

// The decoded path of a request target ("/api/%74oggle?x" -> "/api/toggle").
std::string decodedPath(std::string_view target);

}  // namespace velorift
