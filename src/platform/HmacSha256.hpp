#pragma once
// HmacSha256Key: an HMAC-SHA256 key made ready for many messages. The key's inner and outer
// SHA-256 states are computed once when the key is set; each message then copies those plain
// states and hashes only its own bytes, so mac() allocates nothing, takes no lock and makes no
// system call: real-time threads may call it (the node senders sign 800 packets a second).
// The object is a fixed-size value (no heap), copied freely. Building a key (the constructor)
// is also allocation-free. Any thread may use a key it owns; a shared key is read-only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class HmacSha256Key {
 public:
  static constexpr std::size_t kMacBytes = 32;
  using Digest = std::array<uint8_t, kMacBytes>;

  // An empty key (the HMAC of the zero-length key).
  HmacSha256Key();
  // Keys of any length (longer than the 64-byte block are hashed first, as HMAC says).
  explicit HmacSha256Key(std::span<const uint8_t> key);

  // The 32-byte HMAC-SHA256 code of data.
  Digest mac(std::span<const uint8_t> data) const;
  // The code of two pieces taken one after the other (no copy into one buffer).
  Digest mac(std::span<const uint8_t> first, std::span<const uint8_t> second) const;

 private:
  // Room for one OpenSSL SHA256_CTX (a plain struct of 112 bytes; checked in the .cpp).
  static constexpr std::size_t kStateBytes = 128;
  alignas(8) unsigned char inner_[kStateBytes];
  alignas(8) unsigned char outer_[kStateBytes];
};

// SHA-256 of data (allocation-free).
HmacSha256Key::Digest sha256(std::span<const uint8_t> data);

// One-shot HMAC-SHA256 (allocation-free as well).
HmacSha256Key::Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
