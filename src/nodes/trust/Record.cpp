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

Cipher::Cipher() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is chosen once here; seal and open only set the key and nonce, which allocates
  // nothing.
  if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  ctx_ = ctx;
}

Cipher::~Cipher() {
  EVP_CIPHER_CTX_free(ctxOf(ctx_));
  OPENSSL_cleanse(sealKey_.data(), sealKey_.size());
}

Cipher::Cipher(Cipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      sealKey_(other.sealKey_),
      sealKeySet_(std::exchange(other.sealKeySet_, false)) {
  OPENSSL_cleanse(other.sealKey_.data(), other.sealKey_.size());
}

Cipher& Cipher::operator=(Cipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctxOf(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    sealKey_ = other.sealKey_;
    sealKeySet_ = std::exchange(other.sealKeySet_, false);
    OPENSSL_cleanse(other.sealKey_.data(), other.sealKey_.size());
  }
  return *this;
}

std::size_t Cipher::seal(std::span<uint8_t> buf, std::size_t len, const Key& key, uint64_t counter) {
  if (!ctx_ || len < kKindBytes || buf.size() < sealedBytes(len) || len > INT32_MAX) return 0;
  EVP_CIPHER_CTX* ctx = ctxOf(ctx_);
  uint8_t* trailer = buf.data() + len;
  std::memcpy(trailer, key.sid.data(), kSidBytes);
  putCounter(trailer + kSidBytes, counter);
  const auto nonce = nonceOf(counter);
  const auto ad = adOf(buf.data(), trailer);
  int n = 0;
  const int body = int(len - kKindBytes);
  // The key is set only when it is not the one the context holds for sealing already (a stream
  // seals every packet under one key): setting it costs libcrypto more than the nonce does.
  const bool rekey = !sealKeySet_ || sealKey_ != key.bytes;
  sealKeySet_ = false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, rekey ? key.bytes.data() : nullptr, nonce.data(), 1) != 1) return 0;
  if (rekey) sealKey_ = key.bytes;
  if (EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) != 1) return 0;
  if (body > 0 && EVP_CipherUpdate(ctx, buf.data() + kKindBytes, &n, buf.data() + kKindBytes, body) != 1) return 0;
  if (EVP_CipherFinal_ex(ctx, trailer, &n) != 1) return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), trailer + kSidBytes + kCounterBytes) != 1)
    return 0;
  sealKeySet_ = true;
  return sealedBytes(len);
}

std::optional<std::size_t> Cipher::open(std::span<uint8_t> record, const Key& key) {
  const auto names = namesOf(record);
  if (!ctx_ || !names || names->sid != key.sid || record.size() > INT32_MAX) return std::nullopt;
  EVP_CIPHER_CTX* ctx = ctxOf(ctx_);
  const std::size_t len = record.size() - kTrailerBytes;
  uint8_t* trailer = record.data() + len;
  const auto nonce = nonceOf(names->counter);
  const auto ad = adOf(record.data(), trailer);
  int n = 0;
  const int body = int(len - kKindBytes);
  sealKeySet_ = false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce.data(), 0) != 1) return std::nullopt;
  if (EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) != 1) return std::nullopt;
  if (body > 0 && EVP_CipherUpdate(ctx, record.data() + kKindBytes, &n, record.data() + kKindBytes, body) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagBytes), trailer + kSidBytes + kCounterBytes) != 1)
    return std::nullopt;
  std::array<uint8_t, 16> scratch{};
  if (EVP_CipherFinal_ex(ctx, scratch.data(), &n) != 1) return std::nullopt;
  return len;
}

}  // namespace NodeRecord
