#pragma once
// FileDigest: the SHA-256 of a file's contents, read in 1 MiB chunks into one streamed digest
// (OpenSSL EVP), so that a large archive is never held in memory whole. Any normal thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace FileDigest {

inline constexpr std::size_t kChunkBytes = 1048576;

// 64 lower-case hexadecimal digits; none when the file cannot be opened or read.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

}  // namespace FileDigest
