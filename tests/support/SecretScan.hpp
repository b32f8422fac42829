#pragma once
// SecretScan: whether bytes (a capture of traffic, a file) hold a secret in any of the spellings
// it could travel or rest in: the text itself, the hex of its bytes (either case), its Base64
// (standard, URL-safe, with or without the "=" fill), its URL encoding, and, for a secret of hex
// digits, the bytes it spells and their Base64. A finding names the spelling, so a failing test
// says how the secret got out.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Base64.hpp"

namespace SecretScan {

namespace detail {

inline std::string hexOf(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string base64Of(std::string_view bytes) {
  return Base64::encode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

inline std::string urlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

inline std::string unfilled(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

inline std::string urlEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%' + hexOf(std::string_view(reinterpret_cast<const char*>(&c), 1), true);
    }
  }
  return out;
}

// Every character percent-encoded (a client may encode what it need not).
inline std::string fullyEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += '%' + hexOf(std::string_view(reinterpret_cast<const char*>(&c), 1), true);
  return out;
}

inline std::optional<std::string> hexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

inline void addEncodings(std::vector<std::pair<std::string, std::string>>& out, const std::string& what,
                         std::string_view bytes) {
  const std::string b64 = base64Of(bytes);
  out.emplace_back(what + " as hex", hexOf(bytes, false));
  out.emplace_back(what + " as upper-case hex", hexOf(bytes, true));
  out.emplace_back(what + " as Base64", unfilled(b64));
  out.emplace_back(what + " as URL-safe Base64", unfilled(urlSafe(b64)));
}

}  // namespace detail

// Each spelling of secret, with its name.
inline std::vector<std::pair<std::string, std::string>> spellings(std::string_view secret) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("the token as it stands", std::string(secret));
  std::string upper(secret);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != secret) out.emplace_back("the token in upper case", upper);
  detail::addEncodings(out, "the token's text", secret);
  out.emplace_back("the token URL-encoded", detail::urlEncoded(secret));
  out.emplace_back("the token fully percent-encoded", detail::fullyEncoded(secret));
  if (auto raw = detail::hexBytes(secret)) {
    out.emplace_back("the token's raw bytes", *raw);
    detail::addEncodings(out, "the token's raw bytes", *raw);
  }
  // Drop empty or duplicate spellings (a spelling that equals another is said once).
  std::vector<std::pair<std::string, std::string>> unique;
  for (auto& s : out)
    if (!s.second.empty() && std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return u.second == s.second; }))
      unique.push_back(std::move(s));
  return unique;
}

// The name of the first spelling of secret that bytes hold; none when they hold none. Spellings
// are matched regardless of case only where case carries nothing (hex); the rest exactly.
inline std::optional<std::string> find(std::string_view bytes, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  for (const auto& [name, spelling] : spellings(secret))
    if (bytes.find(spelling) != std::string_view::npos) return name;
  return std::nullopt;
}

// The first file under folder (recursively) that holds a spelling of secret, with the spelling's
// name; none when no file does.
inline std::optional<std::string> findInFolder(const std::filesystem::path& folder, std::string_view secret) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto found = find(text, secret)) return it->path().string() + ": " + *found;
  }
  return std::nullopt;
}

}  // namespace SecretScan
