#include "platform/Hkdf.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/HmacSha256.hpp"

// Extract and expand as RFC 5869 writes them, over the HMAC-SHA256 of HmacSha256.hpp (OpenSSL's
// SHA-256 underneath). Not OpenSSL's EVP HKDF: that one keeps global provider state, which a
// probe thread could still be using while the process ends and OpenSSL tears it down; this one
// holds only stack state and allocates nothing.
bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out) {
  constexpr std::size_t kHash = HmacSha256Key::kMacBytes;
  if (out.empty() || out.size() > 255 * kHash) return false;
  const std::array<uint8_t, kHash> zeros{};
  const auto prk = hmacSha256(salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
  const HmacSha256Key expand(prk);
  // T(i) = HMAC(PRK, T(i-1) | info | i); the message goes through one bounded buffer per block.
  std::array<uint8_t, kHash> previous{};
  std::size_t previousBytes = 0, written = 0;
  for (uint8_t i = 1; written < out.size(); ++i) {
    // HMAC(PRK, T(i-1) | info | i) as two pieces: T(i-1) | info, then the counter byte.
    std::array<uint8_t, kHash + 256> head{};
    if (info.size() > 256) return false;
    // std::copy, not memcpy: an empty info may have no data pointer at all, which memcpy forbids.
    std::copy(previous.begin(), previous.begin() + previousBytes, head.begin());
    std::copy(info.begin(), info.end(), head.begin() + previousBytes);
    const uint8_t counter[1] = {i};
    const auto block = expand.mac(std::span<const uint8_t>(head.data(), previousBytes + info.size()), counter);
    const std::size_t take = std::min(kHash, out.size() - written);
    std::memcpy(out.data() + written, block.data(), take);
    written += take;
    std::memcpy(previous.data(), block.data(), kHash);
    previousBytes = kHash;
  }
  return true;
}
