/*
 * Cuts a URL text into parts: parse() checks every byte first, then takes off scheme, fragment,
 * authority and query in that order, each cut working on what the one before left. Path and query
 * stay percent-encoded; queryItem() and pathComponents() split them before decoding, so an encoded
 * separator can't pass for a real one.
 */
#include "remote/WebUrl.hpp"

#include <cctype>

#include "platform/Text.hpp"

namespace {

bool allowedInUrl(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '}': case '|': return false;
    default: return true;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<WebUrl> WebUrl::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!allowedInUrl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  WebUrl url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because it may itself hold "/" or "?": in "a:b#c?d" the path is "b"
  // and there is no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The user part must go before the port search, since it can hold a colon too: "u:p@h:80"
    // leaves "h:80", then "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A bracketed address has colons of its own, so it is cut at "]" and keeps its brackets:
    // "[::1]:80" gives "[::1]".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      authority = authority.substr(0, close + 1);
    } else if (auto port = authority.find(':'); port != std::string_view::npos) {
      authority = authority.substr(0, port);
    }
    url.host = lower(authority);
  }
  auto q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(q + 1));
  }
  return url;
}

std::optional<std::string> WebUrl::queryItem(std::string_view name) const {
  if (!hasQuery) return std::nullopt;
  std::string_view q = query;
  while (true) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    auto eq = item.find('=');
    if (percentDecode(item.substr(0, eq)) == name) {
      // The first item of the name decides: for "a&a=1", asking for "a" gives nothing, while "a="
      // gives an empty string.
      if (eq == std::string_view::npos) return std::nullopt;
      return percentDecode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    q = q.substr(amp + 1);
  }
}

std::vector<std::string> WebUrl::pathComponents() const {
  std::vector<std::string> parts;
  std::string_view p = path;
  if (p.starts_with('/')) {
    parts.emplace_back("/");
    p.remove_prefix(1);
  }
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    // Empty parts are dropped, so "/x//y%2Fz/" gives "/", "x" and "y/z".
    if (!part.empty()) parts.push_back(percentDecode(part));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return parts;
}

std::string percentEncodeForQuery(std::string_view text) {
  // The URL's own sub-delimiters and separators stay as written.
  return Text::percentEncoded(text, "!$&'()*+,;=:@/?");
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as written. Decoded bytes
    // aren't scanned again: "%2541" gives "%41". A "+" stays a plus.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = Text::hexDigitValue(text[i + 1]), lo = Text::hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}
