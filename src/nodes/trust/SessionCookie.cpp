/*
 * Turns an initiation's source address into a short-lived cookie, hands it over sealed, and checks
 * the mac2 made with it. CookieMaker recomputes a cookie from its secret instead of storing one
 * per host, so its state doesn't grow with the number of addresses. Both mac2Holds and reply go
 * through cookieFor, which first lets freshen replace an old secret. On the other end,
 * openCookieReply derives the same seal key from the node's public key and the reply's nonce, and
 * putMac2 writes the MAC that mac2Holds compares.
 */
#include "nodes/trust/SessionCookie.hpp"

#include <cstring>
#include <string_view>

#include "nodes/trust/NoiseCrypto.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/SecureRandom.hpp"

#include <openssl/crypto.h>

namespace NodeSession {

namespace {

constexpr std::string_view kCookieLabel = "quillary cookie";
constexpr std::size_t kNonceBytes = 16;
// The sealed part starts at 4 + 16 = 20; 16 bytes of cookie and a 16-byte tag bring the reply to
// 52.
constexpr std::size_t kSealedAt = 4 + kNonceBytes;
static_assert(kSealedAt + kCookieBytes + NoiseCrypto::kTagBytes == kCookieReplyBytes);

HmacSha256Key sealBaseOf(const NoiseProto::Key& nodePublic) {
  std::array<uint8_t, kCookieLabel.size() + NoiseProto::kKeyBytes> labelled{};
  std::memcpy(labelled.data(), kCookieLabel.data(), kCookieLabel.size());
  std::memcpy(labelled.data() + kCookieLabel.size(), nodePublic.data(), nodePublic.size());
  return HmacSha256Key(sha256(labelled));
}

NoiseCrypto::Key sealKey(const HmacSha256Key& base, std::span<const uint8_t> nonce) { return base.mac(nonce); }

Cookie mac2Of(std::span<const uint8_t> init, const Cookie& cookie) {
  const auto code = HmacSha256Key(cookie).mac(init.first(kMac2At));
  Cookie out{};
  std::memcpy(out.data(), code.data(), out.size());
  return out;
}

// Goes through all n bytes even after a difference, so the time taken doesn't tell how many
// leading bytes matched.
bool sameConstantTime(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

CookieMaker::CookieMaker(const NoiseProto::Key& nodePublic) : sealBase_(sealBaseOf(nodePublic)) {}

void CookieMaker::freshen(uint64_t nowNs) {
  // A secret exactly 120 s old is already replaced, and so is one whose birth lies after nowNs. No
  // previous secret is kept, so cookies made under it stop holding at once.
  if (drawn_ && nowNs >= bornNs_ && nowNs - bornNs_ < kCookieSecretNs) return;
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 8> noncePrefix{};
  // A generator that fails leaves a secret nobody can guess either way: zeroed bytes would be
  // guessable, so the old secret stays until a draw succeeds, and before the first one there is
  // no cookie at all (no mac2 holds, no reply is made).
  if (!SecureRandom::fill(secret.data(), secret.size()) || !SecureRandom::fill(noncePrefix.data(), noncePrefix.size()))
    return;
  secret_ = HmacSha256Key(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  noncePrefix_ = noncePrefix;
  drawn_ = true;
  bornNs_ = nowNs;
  // The count may restart only because the prefix is new too: together they form the nonce.
  nonceCount_ = 0;
}

std::optional<Cookie> CookieMaker::cookieFor(uint32_t ipv4, uint64_t nowNs) {
  freshen(nowNs);
  if (!drawn_) return std::nullopt;
  // Highest byte first, whatever the machine's byte order: 0x01020304 is hashed as 1, 2, 3, 4.
  std::array<uint8_t, 4> address{uint8_t(ipv4 >> 24), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 8), uint8_t(ipv4)};
  const auto code = secret_.mac(address);
  Cookie out{};
  std::memcpy(out.data(), code.data(), out.size());
  return out;
}

bool CookieMaker::mac2Holds(std::span<const uint8_t> init, uint32_t ipv4, uint64_t nowNs) {
  if (init.size() != kInitBytes) return false;
  const auto cookie = cookieFor(ipv4, nowNs);
  if (!cookie) return false;
  const auto want = mac2Of(init, *cookie);
  return sameConstantTime(want.data(), init.data() + kMac2At, kMacBytes);
}

bool CookieMaker::reply(std::span<const uint8_t> init, uint32_t ipv4, uint64_t nowNs, std::span<uint8_t> out) {
  if (init.size() != kInitBytes || out.size() < kCookieReplyBytes) return false;
  const auto cookie = cookieFor(ipv4, nowNs);
  if (!cookie) return false;
  std::memcpy(out.data(), "QHC1", 4);
  std::memcpy(out.data() + 4, noncePrefix_.data(), noncePrefix_.size());
  // The count fills bytes 12..19, behind the prefix at 4..11, and is raised first, so a secret's
  // first reply carries 1.
  TWKN2::putU64(out.first(kCookieReplyBytes), 12, ++nonceCount_);
  const auto nonce = out.subspan(4, kNonceBytes);
  return NoiseCrypto::seal(sealKey(sealBase_, nonce), 0, init.subspan(kMac1At, kMacBytes), *cookie,
                           out.subspan(kSealedAt, kCookieBytes + NoiseCrypto::kTagBytes));
}

std::optional<Cookie> openCookieReply(std::span<const uint8_t> reply, std::span<const uint8_t> init,
                                      const NoiseProto::Key& nodePublic) {
  if (kindOf(reply) != Kind::cookie || init.size() != kInitBytes) return std::nullopt;
  Cookie cookie{};
  if (!NoiseCrypto::open(sealKey(sealBaseOf(nodePublic), reply.subspan(4, kNonceBytes)), 0,
                         init.subspan(kMac1At, kMacBytes), reply.subspan(kSealedAt), cookie))
    return std::nullopt;
  return cookie;
}

// The MAC covers only the bytes before mac2, so a second call with another cookie simply replaces
// the first result.
void putMac2(std::span<uint8_t> init, const Cookie& cookie) {
  const auto mac = mac2Of(init, cookie);
  std::memcpy(init.data() + kMac2At, mac.data(), mac.size());
}

}  // namespace NodeSession
