#include "remote/RequestSignature.hpp"

#include <openssl/crypto.h>

#include <span>

#include "nodes/trust/Keys.hpp"
#include "platform/CryptoLifetime.hpp"
#include "platform/HmacSha256.hpp"

namespace RequestSignature {
namespace {

constexpr std::size_t kHexDigits = 64;
constexpr std::size_t kMinPage = 8;
constexpr std::size_t kMaxPage = 64;
// Counts and times are whole decimals of at most this many digits (below 2^53, which a page's
// JavaScript numbers hold exactly).
constexpr std::size_t kMaxDecimal = 15;

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool isLowerHex(std::string_view text) {
  if (text.size() != kHexDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isPage(std::string_view text) {
  if (text.size() < kMinPage || text.size() > kMaxPage) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A whole decimal without sign or leading zero, at most kMaxDecimal digits.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > kMaxDecimal || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Fills proof from its four fields; false when one is malformed.
bool fill(Proof& proof, std::string_view page, std::string_view count, std::string_view time, std::string_view mac) {
  const auto n = decimal(count);
  const auto ts = decimal(time);
  if (!isPage(page) || !n || *n == 0 || !ts || !isLowerHex(mac)) return false;
  proof.page = std::string(page);
  proof.count = *n;
  proof.time = static_cast<int64_t>(*ts);
  proof.mac = std::string(mac);
  return true;
}

std::optional<Proof> fromHeader(std::string_view target, std::string_view value) {
  // "QSIG1 page=…,n=…,ts=…,body=…,sig=…": these five, in this order, nothing else.
  static constexpr std::string_view kKeys[] = {"page=", "n=", "ts=", "body=", "sig="};
  value.remove_prefix(kScheme.size() + 1);
  std::string_view fields[5];
  for (std::size_t i = 0; i < 5; ++i) {
    if (!value.starts_with(kKeys[i])) return std::nullopt;
    value.remove_prefix(kKeys[i].size());
    const std::size_t comma = i < 4 ? value.find(',') : value.size();
    if (comma == std::string_view::npos) return std::nullopt;
    fields[i] = value.substr(0, comma);
    value.remove_prefix(i < 4 ? comma + 1 : comma);
  }
  Proof proof;
  if (!fill(proof, fields[0], fields[1], fields[2], fields[4]) || !isLowerHex(fields[3])) return std::nullopt;
  proof.bodyDigest = std::string(fields[3]);
  proof.target = std::string(target);
  return proof;
}

std::optional<Proof> fromQuery(std::string_view target) {
  std::size_t at = target.rfind("?sig=");
  if (const std::size_t amp = target.rfind("&sig="); amp != std::string_view::npos &&
                                                     (at == std::string_view::npos || amp > at))
    at = amp;
  if (at == std::string_view::npos || target.find('?') > at) return std::nullopt;
  std::string_view value = target.substr(at + 5);
  std::string_view fields[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? value.find('.') : value.size();
    if (dot == std::string_view::npos) return std::nullopt;
    fields[i] = value.substr(0, dot);
    value.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  Proof proof;
  if (!fill(proof, fields[0], fields[1], fields[2], fields[3])) return std::nullopt;
  proof.bodyDigest = digestHex({});
  // A "?sig=" that opens the query leaves the path alone; an "&sig=" drops only itself.
  proof.target = std::string(target.substr(0, at));
  return proof;
}

}  // namespace

std::optional<Proof> read(std::string_view target, const std::optional<std::string>& authorization) {
  if (authorization && authorization->size() > kScheme.size() && authorization->starts_with(kScheme) &&
      (*authorization)[kScheme.size()] == ' ')
    return fromHeader(target, *authorization);
  return fromQuery(target);
}

std::string message(std::string_view method, const Proof& proof) {
  std::string out;
  out.reserve(kScheme.size() + method.size() + proof.target.size() + proof.page.size() + 2 * kHexDigits);
  out.append(kScheme).append("\n");
  out.append(method).append("\n");
  out.append(proof.target).append("\n");
  out.append(proof.bodyDigest).append("\n");
  out.append(proof.page).append("\n");
  out.append(std::to_string(proof.count)).append("\n");
  out.append(std::to_string(proof.time));
  return out;
}

std::string macHex(std::string_view token, std::string_view text) {
  const auto mac = hmacSha256(bytes(token), bytes(text));
  return NetNode::hexLower(mac);
}

bool verifies(std::string_view token, std::string_view method, const Proof& proof) {
  if (token.empty() || proof.mac.size() != kHexDigits) return false;
  const std::string expected = macHex(token, message(method, proof));
  // Constant time: how long a wrong signature takes tells nothing about how much of it was right.
  return CRYPTO_memcmp(expected.data(), proof.mac.data(), kHexDigits) == 0;
}

std::string faceCredential(std::string_view token) {
  if (token.empty()) return {};
  // 128 bits, as long as a token: the pairing window shows the face's link on one line.
  return macHex(token, "quillary face credential 1").substr(0, 32);
}

std::string digestHex(std::string_view data) {
  return NetNode::hexLower(sha256(bytes(data)));
}

}  // namespace RequestSignature
