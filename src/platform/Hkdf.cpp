#include "platform/Hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return false;
  // An empty salt is HKDF's zero salt; OpenSSL wants a pointer even for zero bytes.
  static const unsigned char kNone = 0;
  if (EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &kNone : salt.data(), int(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), int(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), int(info.size())) <= 0)
    return false;
  std::size_t len = out.size();
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) > 0 && len == out.size();
}
