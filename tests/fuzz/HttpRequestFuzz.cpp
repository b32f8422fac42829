// fuzz-links: quillary_remote
// The web remote's request reader (RequestReader, which parses the head with HttpRequest): the
// bytes of one connection as the server receives them, cut into receives of 1 to 65,536 bytes,
// with the peer finishing its sending at the end or not. Properties: an outcome other than readMore
// is final and later bytes change nothing; a routed body never exceeds the Content-Length nor
// the route's limit; a 401 or 413 keeps no body byte; a request without the token never routes
// POST /cal/upload nor any other route that needs it; a route that takes no body routes on its
// head with none; a finished peer always gets an outcome; a head whose blank line ends past the
// head limit is never read, however the receives cut it; the token counts as shown only for a
// route that needs it and a request that proves it. The reader runs with the server's route
// table as its policy.
//
// Input: a byte choosing the receive sizes (0: the whole input at once, else receives of that
// many bytes, times 256 when its top bit is set), a byte whose bit 0 says whether the peer
// finishes at the end, then the connection's bytes.
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "remote/HttpLimits.hpp"
#include "remote/RequestReader.hpp"
#include "remote/RouteTable.hpp"

namespace {
const std::string kToken = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const uint8_t sizing = in.byte();
  const bool finishes = (in.byte() & 1) != 0;
  const auto stream = in.rest();

  RequestReader::Policy policy;
  policy.authorized = [](const HttpRequest& r) {
    auto t = r.query.find("t");
    if (t != r.query.end() && t->second == kToken) return true;
    auto h = r.headers.find("authorization");
    return h != r.headers.end() && h->second == "Bearer " + kToken;
  };
  policy.isProtected = [](const std::string& method, const std::string& path) {
    return RouteTable::needsToken(RouteTable::match(method, path));
  };
  policy.takesBody = [](const std::string& method, const std::string& path) {
    return RouteTable::takesBody(RouteTable::match(method, path));
  };
  RequestReader reader(policy);

  std::size_t step = sizing == 0 ? stream.size() : std::size_t(sizing & 0x7f) * ((sizing & 0x80) ? 256 : 1);
  step = std::max<std::size_t>(1, std::min<std::size_t>(step, 65536));
  auto outcome = RequestReader::Outcome::readMore;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(step, stream.size() - at);
    const bool last = at + n == stream.size();
    const auto before = outcome;
    outcome = reader.feed(stream.data() + at, n, last && finishes);
    if (before != RequestReader::Outcome::readMore) FUZZ_CHECK(outcome == before);
    at += n;
  } while (at < stream.size());

  if (reader.headComplete()) {
    static const std::string kBlankLine = "\r\n\r\n";
    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    const auto end = text.find(kBlankLine);
    FUZZ_CHECK(end != std::string_view::npos && end + kBlankLine.size() <= HttpLimits::kHeadLimit);
  }
  if (reader.tokenShown()) {
    const auto& request = reader.request();
    FUZZ_CHECK(RouteTable::needsToken(RouteTable::match(request.method, request.path)) && policy.authorized(request));
  }

  switch (outcome) {
    case RequestReader::Outcome::route: {
      const auto& request = reader.request();
      FUZZ_CHECK(!request.method.empty());
      const auto row = RouteTable::match(request.method, request.path);
      FUZZ_CHECK(!RequestReader::isUpload(request.method, request.path) || policy.authorized(request));
      FUZZ_CHECK(!RouteTable::needsToken(row) || policy.authorized(request));
      const int64_t length = request.contentLength();
      const auto body = reader.takeBody();
      FUZZ_CHECK(RouteTable::takesBody(row) || body.empty());
      FUZZ_CHECK(length >= 0 && int64_t(body.size()) <= length);
      FUZZ_CHECK(int64_t(body.size()) <= RequestReader::limitFor(request.method, request.path));
      break;
    }
    case RequestReader::Outcome::unauthorized:
    case RequestReader::Outcome::tooLarge:
      FUZZ_CHECK(reader.bodySize() == 0);
      break;
    case RequestReader::Outcome::cancel:
      FUZZ_CHECK(!reader.headComplete());
      break;
    case RequestReader::Outcome::readMore:
      FUZZ_CHECK(!finishes);  // a finished peer always ends the read
      break;
  }
  return 0;
}
