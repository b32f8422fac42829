// HMAC-SHA256 over the low-level SHA-256 of libcrypto. OpenSSL 3 marks SHA256_Init/Update/Final
// deprecated in favour of EVP, but EVP's HMAC duplicates its digest contexts on every message
// (heap allocations), which the real-time senders cannot afford; the low-level context is a
// plain struct we can precompute and copy.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "platform/HmacSha256.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "platform/CryptoLifetime.hpp"

// SHA256_Init writes a whole context into the key's raw byte buffers, so a larger struct would run
// past their end.
static_assert(sizeof(SHA256_CTX) <= 128, "SHA256_CTX does not fit the key's state buffers");

namespace {
constexpr std::size_t kBlock = 64;

SHA256_CTX* ctx(unsigned char* storage) { return reinterpret_cast<SHA256_CTX*>(storage); }
const SHA256_CTX* ctx(const unsigned char* storage) {
  return reinterpret_cast<const SHA256_CTX*>(storage);
}

// Brings the key to exactly one 64-byte block: a 20-byte key gets 44 zeros behind it, a 100-byte
// key becomes its 32-byte hash and 32 zeros. Each state then absorbs that block XORed with its own
// pad byte, which is the work that mac() no longer has to repeat for every message.
void prepare(std::span<const uint8_t> key, unsigned char* inner, unsigned char* outer) {
  uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, key.data(), key.size());
    SHA256_Final(block, &c);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(ctx(inner));
  SHA256_Update(ctx(inner), pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(ctx(outer));
  SHA256_Update(ctx(outer), pad, kBlock);
  std::memset(block, 0, sizeof block);
  std::memset(pad, 0, sizeof pad);
}
}  // namespace

HmacSha256Key::HmacSha256Key() : HmacSha256Key(std::span<const uint8_t>{}) {}

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) {
  // The context may be smaller than its buffer, so this gives the bytes behind it a defined value
  // before the object is copied.
  std::memset(inner_, 0, sizeof inner_);
  std::memset(outer_, 0, sizeof outer_);
  prepare(key, inner_, outer_);
}

HmacSha256Key::Digest HmacSha256Key::mac(std::span<const uint8_t> data) const {
  return mac(data, {});
}

HmacSha256Key::Digest HmacSha256Key::mac(std::span<const uint8_t> first,
                                      std::span<const uint8_t> second) const {
  // Works on a copy, so the prepared state stays as it was for the next message.
  SHA256_CTX c = *ctx(inner_);
  if (!first.empty()) SHA256_Update(&c, first.data(), first.size());
  if (!second.empty()) SHA256_Update(&c, second.data(), second.size());
  Digest innerHash;
  SHA256_Final(innerHash.data(), &c);
  // The second pass hashes the inner digest on top of the outer pad block, as HMAC requires.
  c = *ctx(outer_);
  SHA256_Update(&c, innerHash.data(), innerHash.size());
  Digest out;
  SHA256_Final(out.data(), &c);
  return out;
}

HmacSha256Key::Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Prepares the key anew at each call; for repeated messages a kept HmacSha256Key saves that
  // work.
  return HmacSha256Key(key).mac(data);
}

HmacSha256Key::Digest sha256(std::span<const uint8_t> data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  if (!data.empty()) SHA256_Update(&c, data.data(), data.size());
  HmacSha256Key::Digest out;
  SHA256_Final(out.data(), &c);
  return out;
}
