#pragma once
// RequestReader: the web remote's incremental reader of one request, driven by the bytes of one
// connection as they arrive (so raw-byte tests and the fuzzer drive it without sockets). It
// buffers until the head's blank line (a head longer than HttpLimits::kHeadLimit, blank line
// included, is dropped however the bytes arrived), parses the head, applies the token and size rules as
// soon as the head is complete (before any body byte is kept), then collects exactly
// Content-Length body bytes (fewer when the peer finished sending; bytes beyond are ignored).
// A request for a route that takes no body is routed as soon as its head is in, with an empty
// body, whatever its Content-Length announces: nothing waits on bytes that no route would read.
//
// After any outcome but readMore it is finished and reads nothing more. Any one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote/HttpRequest.hpp"

class RequestReader {
 public:
  enum class Outcome {
    readMore,      // ask the connection for more bytes
    cancel,        // drop the connection without a reply
    unauthorized,  // answer 401: a protected route without the token
    tooLarge,      // answer 413: Content-Length negative or above the route's limit
    route,         // hand request() and takeBody() to the route table
  };

  struct Policy {
    // Whether the request proves the pairing token.
    std::function<bool(const HttpRequest&)> authorized;
    // Whether (method, path) is a route that needs the token; none: only POST /cal/upload.
    std::function<bool(const std::string& method, const std::string& path)> isProtected;
    // Whether (method, path) is a route that reads a body; none: every route does.
    std::function<bool(const std::string& method, const std::string& path)> takesBody;
  };

  explicit RequestReader(Policy policy);

  // Takes the bytes of one receive (possibly none) and whether the peer finished sending.
  Outcome feed(const uint8_t* data, std::size_t size, bool finished);

  bool headComplete() const { return headComplete_; }
  // Whether the head asked for a route that needs the token and proved it.
  bool tokenShown() const { return tokenShown_; }
  bool finished() const { return outcome_ != Outcome::readMore; }
  const HttpRequest& request() const { return request_; }
  // The body, once the outcome is route.
  std::vector<uint8_t> takeBody() { return std::move(body_); }
  // Body bytes kept so far.
  std::size_t bodySize() const { return body_.size(); }

  // The built-in protected route: POST /cal/upload.
  static bool isUpload(const std::string& method, const std::string& path);
  // The largest Content-Length accepted for (method, path).
  static int64_t limitFor(const std::string& method, const std::string& path);

 private:
  Outcome finish(Outcome outcome);
  Outcome onHead(std::size_t headEnd, bool finished);
  Outcome collectBody(bool finished);

  Policy policy_;
  std::vector<uint8_t> buffer_;  // bytes before the head is complete
  std::size_t searched_ = 0;     // buffer_ prefix already searched for the blank line
  bool headComplete_ = false;
  bool tokenShown_ = false;
  HttpRequest request_;
  int64_t contentLength_ = 0;
  std::vector<uint8_t> body_;
  Outcome outcome_ = Outcome::readMore;
};
