/*
 * Streams a file through an OpenSSL SHA-256 context and writes the result as hex digits. A failed
 * setup, read or update clears one flag, so that the descriptor is closed on a single path before
 * the outcome is judged.
 */
#include "platform/FileDigest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/CryptoLifetime.hpp"

namespace FileDigest {

std::optional<std::string> sha256Hex(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> chunk(kChunkBytes);
  while (ok) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // An interrupted read has taken no bytes, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero means the end of the file and leaves ok set.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(context.get(), chunk.data(), std::size_t(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xAF gives "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace FileDigest
