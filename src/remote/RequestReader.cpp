#include "remote/RequestReader.hpp"

#include <algorithm>
#include <string_view>

#include "platform/Text.hpp"
#include "remote/HttpLimits.hpp"

RequestReader::RequestReader(Policy policy) : policy_(std::move(policy)) {}

bool RequestReader::isUpload(const std::string& method, const std::string& path) {
  return method == "POST" && path == "/cal/upload";
}

int64_t RequestReader::limitFor(const std::string& method, const std::string& path) {
  if (method == "POST" && path == "/hello/keyed") return HttpLimits::kKeyedHelloLimit;
  return isUpload(method, path) ? HttpLimits::kUploadLimit : HttpLimits::kBodyLimit;
}

RequestReader::Outcome RequestReader::finish(Outcome outcome) {
  outcome_ = outcome;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return outcome;
}

RequestReader::Outcome RequestReader::feed(const uint8_t* data, std::size_t size, bool finished) {
  if (outcome_ != Outcome::readMore) return outcome_;
  if (headComplete_) {
    const auto wanted = static_cast<std::size_t>(contentLength_) - body_.size();
    body_.insert(body_.end(), data, data + std::min(size, wanted));
    return collectBody(finished);
  }
  if (size > 0) buffer_.insert(buffer_.end(), data, data + size);
  static constexpr uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
  const std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
  const auto found = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(),
                                 std::begin(kBlankLine), std::end(kBlankLine));
  if (found == buffer_.end()) {
    searched_ = buffer_.size();
    if (!finished && buffer_.size() <= HttpLimits::kHeadLimit) return Outcome::readMore;
    return finish(Outcome::cancel);
  }
  // The limit holds for the head however it arrived: one that ends in the same receive that
  // carries it past the limit is as long as one that never ends.
  const auto headEnd = static_cast<std::size_t>(found - buffer_.begin());
  if (headEnd + sizeof kBlankLine > HttpLimits::kHeadLimit) return finish(Outcome::cancel);
  return onHead(headEnd, finished);
}

RequestReader::Outcome RequestReader::onHead(std::size_t headEnd, bool finished) {
  headComplete_ = true;
  const std::string head =
      Text::repairUTF8(std::string_view(reinterpret_cast<const char*>(buffer_.data()), headEnd));
  request_ = HttpRequest::parse(head);
  contentLength_ = request_.contentLength();

  // The token before the size and before any body byte is kept.
  const bool needsToken = policy_.isProtected ? policy_.isProtected(request_.method, request_.path)
                                              : isUpload(request_.method, request_.path);
  if (needsToken && !(policy_.authorized && policy_.authorized(request_))) return finish(Outcome::unauthorized);
  tokenShown_ = needsToken;
  if (contentLength_ < 0 || contentLength_ > limitFor(request_.method, request_.path))
    return finish(Outcome::tooLarge);

  if (policy_.takesBody && !policy_.takesBody(request_.method, request_.path)) return finish(Outcome::route);

  const std::size_t bodyStart = headEnd + 4;
  const std::size_t available = buffer_.size() - bodyStart;
  const std::size_t take = std::min(available, static_cast<std::size_t>(contentLength_));
  body_.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(bodyStart),
               buffer_.begin() + static_cast<std::ptrdiff_t>(bodyStart + take));
  buffer_.clear();
  buffer_.shrink_to_fit();
  return collectBody(finished);
}

RequestReader::Outcome RequestReader::collectBody(bool finished) {
  if (body_.size() >= static_cast<std::size_t>(contentLength_) || finished) return finish(Outcome::route);
  return Outcome::readMore;
}
