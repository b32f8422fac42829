/*
 * Makes and checks the truncated HMAC-SHA256 tags on packets and requests. Signing, verifying and
 * the request builders all go through tag, so both ends compute the code the same way. A Key
 * carries its HMAC state ready made, and signingKey chooses whether the long-term key or one
 * derived from it is used.
 */
#include "nodes/trust/Sign.hpp"

#include <cassert>
#include <cstring>

#include "nodes/trust/Wire.hpp"

namespace NetNodeSign {

Key::Key(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxBytes) {
    // HMAC hashes a key longer than its block first; keep the form that actually signs.
    auto reduced = sha256(bytes);
    // A 65-byte key ends up as its 32-byte digest, so size() gives 32 and it equals a Key built
    // from that digest.
    hmac_ = HmacSha256Key(reduced);
    std::memcpy(bytes_.data(), reduced.data(), reduced.size());
    size_ = reduced.size();
    return;
  }
  std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  size_ = bytes.size();
  hmac_ = HmacSha256Key(bytes);
}

bool Key::operator==(const Key& other) const {
  return size_ == other.size_ && std::memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

Tag tag(std::span<const uint8_t> bytes, std::size_t count, const Key& key) {
  assert(count <= bytes.size());
  auto code = key.hmac().mac(bytes.first(count));
  Tag t;
  std::memcpy(t.data(), code.data(), kTagBytes);
  return t;
}

void sign(std::span<uint8_t> packet, std::size_t len, const Key& key) {
  assert(len >= 12 && packet.size() >= len + kTagBytes);
  // Byte 11 lies under the tag: setting the flag after tagging would make verify fail.
  packet[11] |= NodeWire::kFlagSigned;
  Tag t = tag(packet, len, key);
  std::memcpy(packet.data() + len, t.data(), kTagBytes);
}

bool verify(std::span<const uint8_t> bytes, std::size_t count, const Key& key) {
  // count includes the tag: with 20, bytes 0..11 are hashed and 12..19 compared.
  if (count <= kTagBytes || bytes.size() < count) return false;
  Tag t = tag(bytes, count - kTagBytes, key);
  // Constant-time comparison: a peer learns nothing from how long a wrong tag took.
  uint8_t diff = 0;
  for (std::size_t i = 0; i < kTagBytes; ++i) diff |= uint8_t(t[i] ^ bytes[count - kTagBytes + i]);
  return diff == 0;
}

namespace {

// A 20-byte signed request: the word, the 64-bit value and the tag over those 12 bytes.
std::array<uint8_t, 20> signedRequest(const char (&word)[5], uint64_t value, const Key& key) {
  std::array<uint8_t, 20> out{};
  std::memcpy(out.data(), word, 4);
  TWKN2::putU64(out, 4, value);
  Tag t = tag(out, 12, key);
  std::memcpy(out.data() + 12, t.data(), kTagBytes);
  return out;
}

}  // namespace

std::array<uint8_t, 20> tims(uint64_t t0, const Key& key) { return signedRequest("TIMS", t0, key); }

std::array<uint8_t, 20> stas(uint64_t count, const Key& key) { return signedRequest("STAS", count, key); }

std::array<uint8_t, 36> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count, const Key& key) {
  std::array<uint8_t, 36> out{};
  std::memcpy(out.data(), "IFS3", 4);
  std::memcpy(out.data() + 4, challenge.data(), challenge.size());
  TWKN2::putU64(out, 20, count);
  // 4 + 16 + 8 = 28 bytes are tagged, and the tag ends the request at 36.
  Tag t = tag(out, 28, key);
  std::memcpy(out.data() + 28, t.data(), kTagBytes);
  return out;
}

Key sessionKey(const Key& longTerm, std::span<const uint8_t> nonce) {
  // The length 9 leaves out the literal's terminating zero, which would change the derived key.
  auto label = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSessionLabel), 9);
  auto code = longTerm.hmac().mac(label, nonce);
  return Key(code);
}

Key signingKey(const Key& longTerm, std::optional<int> sig, const std::optional<std::vector<uint8_t>>& nonce) {
  // Only the nonce's presence is tested, so an empty one still selects a session key.
  if (sig && *sig == kSessionScheme && nonce) return sessionKey(longTerm, *nonce);
  return longTerm;
}

}  // namespace NetNodeSign
