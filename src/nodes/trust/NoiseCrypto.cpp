/*
 * Wraps libcrypto's EVP calls for X25519 and ChaCha20-Poly1305 behind plain arrays and spans. The
 * unique_ptr deleters free each EVP object on whichever path a function returns, and failures come
 * back as an empty optional or false. seal and open build the same nonce from the caller's
 * counter. No state is kept between calls, so the caller must never seal twice under one key and
 * counter.
 */
#include "nodes/trust/NoiseCrypto.hpp"

#include <openssl/crypto.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/CryptoLifetime.hpp"
#include "platform/SecureRandom.hpp"

namespace NoiseCrypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11, lowest first: 258 (0x0102) puts 02
// at index 4 and 01 at index 5.
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[std::size_t(4 + i)] = uint8_t(counter >> (8 * i));
  return n;
}

}  // namespace

std::optional<KeyPair> fromPrivate(const Key& privateKey) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return std::nullopt;
  KeyPair pair;
  pair.privateKey = privateKey;
  std::size_t n = pair.publicKey.size();
  // n goes in as the buffer's capacity and comes back as the length written, so both it and the
  // return code are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &n) != 1 || n != kKeyBytes) return std::nullopt;
  return pair;
}

std::optional<KeyPair> generate() {
  Key privateKey{};
  if (!SecureRandom::fill(privateKey.data(), privateKey.size())) return std::nullopt;
  auto pair = fromPrivate(privateKey);
  std::memset(privateKey.data(), 0, privateKey.size());
  return pair;
}

std::optional<Key> dh(const Key& privateKey, const Key& publicKey) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  Key out{};
  std::size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != kKeyBytes) return std::nullopt;
  // ORs all 32 bytes without leaving early, so the loop's length does not depend on the secret.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

bool seal(const Key& key, uint64_t counter, std::span<const uint8_t> ad, std::span<const uint8_t> plain,
          std::span<uint8_t> out) {
  // The EVP updates take int lengths, hence the INT32_MAX limits. A plain of 100 bytes needs 116
  // in out.
  if (out.size() < plain.size() + kTagBytes || plain.size() > INT32_MAX || ad.size() > INT32_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonceOf(counter);
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return false;
  // A null output marks these bytes as associated data: covered by the tag, not encrypted. They
  // must go in before the plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) != 1) return false;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), int(plain.size())) != 1)
    return false;
  // The final call completes the tag, so the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), out.data() + plain.size()) == 1;
}

bool open(const Key& key, uint64_t counter, std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
          std::span<uint8_t> out) {
  // The first test keeps the subtraction after it from wrapping. Exactly 16 bytes is valid: an
  // empty plaintext and its tag.
  if (sealed.size() < kTagBytes || out.size() < sealed.size() - kTagBytes || sealed.size() > INT32_MAX ||
      ad.size() > INT32_MAX)
    return false;
  const std::size_t plainBytes = sealed.size() - kTagBytes;
  std::array<uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + plainBytes, kTagBytes);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonceOf(counter);
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) != 1) return false;
  if (plainBytes > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), int(plainBytes)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagBytes), tag.data()) != 1) return false;
  // Only here is the tag compared; the update above has already written unverified bytes to out.
  return EVP_DecryptFinal_ex(ctx.get(), out.data() + plainBytes, &n) == 1;
}

void wipe(void* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

}  // namespace NoiseCrypto
