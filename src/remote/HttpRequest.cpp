#include "remote/HttpRequest.hpp"

#include <limits>
#include <vector>

#include "platform/Text.hpp"

namespace {

// Splits at sep, dropping empty pieces; after maxSplits pieces the rest is one piece.
// Empty pieces do not count toward maxSplits (so "==b" split once gives just "b").
std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char sep,
                                                 std::size_t maxSplits = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != sep) continue;
    const bool appended = i > start;
    if (appended) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
    if (appended && pieces.size() == maxSplits) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}


std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? Text::hexDigitValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? Text::hexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (Text::repairUTF8(out) != out) return std::nullopt;
  return out;
}

std::optional<int64_t> HttpRequest::parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

int64_t HttpRequest::contentLength() const {
  auto it = headers.find("content-length");
  if (it == headers.end()) return 0;
  return parseInteger(it->second).value_or(0);
}

HttpRequest HttpRequest::parse(std::string_view head) {
  HttpRequest request;
  // Lines at every "\r\n".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  const auto words = splitOmittingEmpty(lines.front(), ' ');
  if (words.size() >= 2) {
    request.method = std::string(words[0]);
    const std::string_view target = words[1];
    request.target = std::string(target);
    const std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      for (std::string_view piece : splitOmittingEmpty(target.substr(mark + 1), '&')) {
        const auto kv = splitOmittingEmpty(piece, '=', 1);
        if (kv.empty()) continue;
        std::string value;
        if (kv.size() > 1) value = percentDecode(kv[1]).value_or(std::string(kv[1]));
        request.query[std::string(kv[0])] = std::move(value);
      }
    }
  }

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[lowerASCII(trimSpacesAndTabs(lines[i].substr(0, colon)))] =
        std::string(trimSpacesAndTabs(lines[i].substr(colon + 1)));
  }
  return request;
}
