#pragma once
// NetNodeSign: the tags that authenticate a paired node's traffic. A tag is the first 8 bytes
// of HMAC-SHA256 under the stream's signing key; a signing key is either the node's long-term
// key or, when the node advertises signing scheme 2 with an era nonce, a session key derived
// from the long-term key and that nonce.
//
// Everything here is stateless and allocation-free once a Key exists: the sender threads call
// tag, sign, verify and tims on the real-time path (a Key precomputes its HMAC states when it
// is made, which is also allocation-free). Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/HmacSha256.hpp"

namespace NetNodeSign {

constexpr std::size_t kTagBytes = 8;
using Tag = std::array<uint8_t, kTagBytes>;

// The label the session key is derived over, followed by the node's nonce.
constexpr char kSessionLabel[] = "vqzh-iox8";  // 9 ASCII bytes
// The signing scheme number that asks for per-era session keys.
constexpr int kSessionScheme = 2;

// A signing key: its bytes (up to 64; a longer key is reduced to its SHA-256, which signs the
// same under HMAC) and the HMAC state made ready from them. A fixed-size value; no heap.
class Key {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  Key() = default;  // the empty key
  explicit Key(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }
  const HmacSha256Key& hmac() const { return hmac_; }
  // The full 32-byte code of data under this key.
  HmacSha256Key::Digest code(std::span<const uint8_t> data) const { return hmac_.mac(data); }

  bool operator==(const Key& other) const;

 private:
  std::array<uint8_t, kMaxBytes> bytes_{};
  std::size_t size_ = 0;
  HmacSha256Key hmac_;
};

// The first 8 bytes of HMAC-SHA256 over the first count bytes (count ≤ bytes.size()).
Tag tag(std::span<const uint8_t> bytes, std::size_t count, const Key& key);
inline Tag tag(std::span<const uint8_t> bytes, const Key& key) { return tag(bytes, bytes.size(), key); }

// Signs an audio packet of len bytes (at least 12) in place: sets the signed flag (bit 2 of
// byte 11) first, then writes the tag over bytes 0..len-1 at offsets len..len+7. The buffer
// must have room for the tag.
void sign(std::span<uint8_t> packet, std::size_t len, const Key& key);

// True exactly when the last 8 of the first count bytes are the tag of the bytes before them.
// False when count ≤ 8 or the buffer is shorter than count.
bool verify(std::span<const uint8_t> bytes, std::size_t count, const Key& key);

// The 20-byte signed time-sync request "TIMS" for host time t0 (µs).
std::array<uint8_t, 20> tims(uint64_t t0, const Key& key);
// The 20-byte signed status request "STAS", made as "TIMS" is: "STAS", count (the host's clock in
// µs, which the node takes only when fresh) and the tag over those 12 bytes.
std::array<uint8_t, 20> stas(uint64_t count, const Key& key);
// The 36-byte signed interface-map query "IFS3": "IFS3", the 16-byte challenge, count and the
// tag over those 28 bytes.
std::array<uint8_t, 36> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count, const Key& key);

// The session key of an era: HMAC-SHA256 of the long-term key over "vqzh-iox8" + nonce.
Key sessionKey(const Key& longTerm, std::span<const uint8_t> nonce);

// The key that signs a stream: the session key when the node's status advertised scheme 2
// with a nonce, else the long-term key itself.
Key signingKey(const Key& longTerm, std::optional<int> sig, const std::optional<std::vector<uint8_t>>& nonce);

// The same for a node: copies the telemetry of the node's status poller (made on demand) under
// the poller's lock. Normal threads; it allocates (the era check calls it at most once per
// time-sync interval).
Key signingKey(const Key& longTerm, const std::string& uid);

}  // namespace NetNodeSign
