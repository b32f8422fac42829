#include "nodes/trust/Record.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <utility>

#include "platform/CryptoLifetime.hpp"

namespace NodeRecord {
namespace {

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The counter's eight bytes, little-endian, at p (one store where memory is little-endian).
void putCounter(uint8_t* p, uint64_t counter) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &counter, sizeof counter);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(counter >> (8 * i));
  }
}

std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  putCounter(n.data() + 4, counter);
  return n;
}

// The associated data: the kind, then the sid and counter as the trailer carries them.
std::array<uint8_t, kKindBytes + kSidBytes + kCounterBytes> adOf(const uint8_t* kind, const uint8_t* names) {
  std::array<uint8_t, kKindBytes + kSidBytes + kCounterBytes> ad{};
  std::memcpy(ad.data(), kind, kKindBytes);
  std::memcpy(ad.data() + kKindBytes, names, kSidBytes + kCounterBytes);
  return ad;
}

}  // namespace

std::span<const uint8_t> sealPayload(const char* kind, std::span<const uint8_t> payload, const Key& key,
                                     uint64_t counter, Cipher& cipher, std::vector<uint8_t>& out) {
  out.resize(sealedBytes(kKindBytes + payload.size()));
  std::memcpy(out.data(), kind, kKindBytes);
  if (!payload.empty()) std::memcpy(out.data() + kKindBytes, payload.data(), payload.size());
  const std::size_t len = cipher.seal(out, kKindBytes + payload.size(), key, counter);
  return std::span<const uint8_t>(out.data(), len);
}

std::optional<Names> namesOf(std::span<const uint8_t> record) {
  if (record.size() < kKindBytes + kTrailerBytes) return std::nullopt;
  const uint8_t* at = record.data() + record.size() - kTrailerBytes;
  Names n;
  std::memcpy(n.sid.data(), at, kSidBytes);
  for (int i = 7; i >= 0; --i) n.counter = (n.counter << 8) | at[kSidBytes + std::size_t(i)];
  return n;
}

namespace {

// ChaCha20 and Poly1305, fetched from libcrypto once for the process. A record is their AEAD
// (RFC 8439) composed here: libcrypto's own ChaCha20-Poly1305 hands its tag over only through a
// parameter lookup by name, about ten string compares a record.
EVP_CIPHER* streamCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
EVP_MAC* polyMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}
EVP_MAC_CTX* macOf(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

// ChaCha20's 16-byte IV: the block counter (32 bits, little-endian), then the 12-byte nonce.
std::array<uint8_t, 16> streamIv(uint32_t block, const std::array<uint8_t, 12>& nonce) {
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) iv[std::size_t(i)] = uint8_t(block >> (8 * i));
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  return iv;
}

}  // namespace

Cipher::Cipher() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = polyMac() ? EVP_MAC_CTX_new(polyMac()) : nullptr;
  // The cipher is chosen once here; seal and open only set the key and nonce, which allocates
  // nothing.
  if (!ctx || !mac || !streamCipher() || EVP_CipherInit_ex(ctx, streamCipher(), nullptr, nullptr, nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    EVP_MAC_CTX_free(mac);
    return;
  }
  ctx_ = ctx;
  mac_ = mac;
}

Cipher::~Cipher() {
  EVP_CIPHER_CTX_free(ctxOf(ctx_));
  EVP_MAC_CTX_free(macOf(mac_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

Cipher::Cipher(Cipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      mac_(std::exchange(other.mac_, nullptr)),
      key_(other.key_),
      keySet_(std::exchange(other.keySet_, false)) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Cipher& Cipher::operator=(Cipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctxOf(ctx_));
    EVP_MAC_CTX_free(macOf(mac_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    mac_ = std::exchange(other.mac_, nullptr);
    key_ = other.key_;
    keySet_ = std::exchange(other.keySet_, false);
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

bool Cipher::begin(const Key& key, uint64_t counter, const uint8_t* ad) {
  EVP_CIPHER_CTX* ctx = ctxOf(ctx_);
  const auto nonce = nonceOf(counter);
  // The key is set only when it is not the one the context holds already (a stream seals every
  // packet under one key, a node opens its host's under one): setting it costs libcrypto more
  // than the nonce does.
  const bool rekey = !keySet_ || key_ != key.bytes;
  keySet_ = false;
  // Block 0 of the key stream is the one-time Poly1305 key; the body is enciphered from block 1.
  std::array<uint8_t, 64> block{};
  int n = 0;
  auto iv = streamIv(0, nonce);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, rekey ? key.bytes.data() : nullptr, iv.data(), 1) != 1) return false;
  if (rekey) key_ = key.bytes;
  keySet_ = true;
  const bool keyed = EVP_CipherUpdate(ctx, block.data(), &n, block.data(), int(block.size())) == 1 &&
                     EVP_MAC_init(macOf(mac_), block.data(), 32, nullptr) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  if (!keyed) return false;
  iv = streamIv(1, nonce);
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 1) == 1 &&
         EVP_MAC_update(macOf(mac_), ad, kKindBytes + kSidBytes + kCounterBytes) == 1;
}

bool Cipher::tagOf(const uint8_t* body, std::size_t bodyLen, std::array<uint8_t, kTagBytes>& tag) {
  // The associated data is 16 bytes, a whole Poly1305 block; the body is padded to one, then
  // both lengths follow, 64-bit little-endian.
  static constexpr std::array<uint8_t, 16> kZeros{};
  std::array<uint8_t, 16> lengths{};
  putCounter(lengths.data(), kKindBytes + kSidBytes + kCounterBytes);
  putCounter(lengths.data() + 8, bodyLen);
  EVP_MAC_CTX* mac = macOf(mac_);
  std::size_t out = 0;
  return (bodyLen == 0 || EVP_MAC_update(mac, body, bodyLen) == 1) &&
         EVP_MAC_update(mac, kZeros.data(), (16 - bodyLen % 16) % 16) == 1 &&
         EVP_MAC_update(mac, lengths.data(), lengths.size()) == 1 &&
         EVP_MAC_final(mac, tag.data(), &out, tag.size()) == 1 && out == tag.size();
}

std::size_t Cipher::seal(std::span<uint8_t> buf, std::size_t len, const Key& key, uint64_t counter) {
  if (!ctx_ || len < kKindBytes || buf.size() < sealedBytes(len) || len > INT32_MAX) return 0;
  uint8_t* trailer = buf.data() + len;
  std::memcpy(trailer, key.sid.data(), kSidBytes);
  putCounter(trailer + kSidBytes, counter);
  const auto ad = adOf(buf.data(), trailer);
  uint8_t* body = buf.data() + kKindBytes;
  const std::size_t bodyLen = len - kKindBytes;
  int n = 0;
  std::array<uint8_t, kTagBytes> tag{};
  if (!begin(key, counter, ad.data())) return 0;
  if (bodyLen > 0 && EVP_CipherUpdate(ctxOf(ctx_), body, &n, body, int(bodyLen)) != 1) return 0;
  if (!tagOf(body, bodyLen, tag)) return 0;
  std::memcpy(trailer + kSidBytes + kCounterBytes, tag.data(), kTagBytes);
  return sealedBytes(len);
}

std::optional<std::size_t> Cipher::open(std::span<uint8_t> record, const Key& key) {
  const auto names = namesOf(record);
  if (!ctx_ || !names || names->sid != key.sid || record.size() > INT32_MAX) return std::nullopt;
  const std::size_t len = record.size() - kTrailerBytes;
  uint8_t* trailer = record.data() + len;
  const auto ad = adOf(record.data(), trailer);
  uint8_t* body = record.data() + kKindBytes;
  const std::size_t bodyLen = len - kKindBytes;
  std::array<uint8_t, kTagBytes> tag{};
  if (!begin(key, names->counter, ad.data()) || !tagOf(body, bodyLen, tag)) return std::nullopt;
  // Deciphered only once its tag holds: a forged record is left as it came.
  if (CRYPTO_memcmp(tag.data(), trailer + kSidBytes + kCounterBytes, kTagBytes) != 0) return std::nullopt;
  int n = 0;
  if (bodyLen > 0 && EVP_CipherUpdate(ctxOf(ctx_), body, &n, body, int(bodyLen)) != 1) return std::nullopt;
  return len;
}

}  // namespace NodeRecord
