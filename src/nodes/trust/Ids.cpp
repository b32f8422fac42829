/*
 * Turns typed or received ids into one form and tells which rule an id breaks. normalizedUID()
 * trims the ends and settles the prefix, and uidProblem() then judges the result, so the two
 * belong in that order. Everything works on bytes, without a locale.
 */
#include "nodes/trust/Ids.hpp"

#include <cstdint>

namespace NetNode {
namespace {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
  // ASCII white space plus the UTF-8 forms of U+0085, U+00A0 and U+2028/2029 at the ends.
  auto strip = [](std::string_view& t, bool front) {
    // Each pass removes one blank and starts over, so mixed runs go too; the first pass that finds
    // none returns.
    for (;;) {
      if (t.empty()) return;
      if (front) {
        if (isBlank(static_cast<unsigned char>(t.front()))) { t.remove_prefix(1); continue; }
        // The whole sequence is compared because its last byte alone can end a letter: "à" is C3
        // A0 and must stay.
        if (t.size() >= 2 && (t.substr(0, 2) == "\xc2\x85" || t.substr(0, 2) == "\xc2\xa0")) { t.remove_prefix(2); continue; }
        if (t.size() >= 3 && (t.substr(0, 3) == "\xe2\x80\xa8" || t.substr(0, 3) == "\xe2\x80\xa9")) { t.remove_prefix(3); continue; }
      } else {
        if (isBlank(static_cast<unsigned char>(t.back()))) { t.remove_suffix(1); continue; }
        if (t.size() >= 2 && (t.substr(t.size() - 2) == "\xc2\x85" || t.substr(t.size() - 2) == "\xc2\xa0")) { t.remove_suffix(2); continue; }
        if (t.size() >= 3 && (t.substr(t.size() - 3) == "\xe2\x80\xa8" || t.substr(t.size() - 3) == "\xe2\x80\xa9")) { t.remove_suffix(3); continue; }
      }
      return;
    }
  };
  strip(s, true);
  strip(s, false);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string normalizedUID(std::string_view text) {
  std::string_view t = trimWhitespaceAndNewlines(text);
  // Only the prefix changes case: " NET:Kitchen\n" becomes "net:Kitchen", and "Kitchen" becomes
  // "net:Kitchen" too.
  if (t.size() >= kUIDPrefix.size() && equalsIgnoringCase(t.substr(0, kUIDPrefix.size()), kUIDPrefix)) {
    return std::string(kUIDPrefix) + std::string(t.substr(kUIDPrefix.size()));
  }
  return std::string(kUIDPrefix) + std::string(t);
}

std::optional<std::string> uidProblem(std::string_view uid) {
  // Only the length is tested, not the prefix itself: "net:" has 4 bytes and fails, "net:a"
  // passes.
  if (uid.size() <= kUIDPrefix.size()) return std::string("a node needs an id");
  if (uid.size() > kMaxUIDBytes) return std::string("a node id may be at most 128 bytes");
  // The uid becomes a file name in keyFilePath(), where a slash would lead into another folder.
  if (uid.find('/') != std::string_view::npos) return std::string("a node id may not contain \"/\"");
  // Code points below 32 and 127 are single bytes in UTF-8 and never appear inside a
  // multi-byte sequence, so a byte test finds them all. A NUL byte counts as a control.
  for (unsigned char c : uid) {
    if (c < 32 || c == 127) return std::string("a node id may not contain control characters");
  }
  return std::nullopt;
}

std::string withoutPrefix(std::string_view uid) {
  // The case must match here: "NET:a" comes back unchanged.
  if (uid.substr(0, kUIDPrefix.size()) == kUIDPrefix) return std::string(uid.substr(kUIDPrefix.size()));
  return std::string(uid);
}

}  // namespace NetNode
