#pragma once
// FileDigest: the SHA-256 of a file's content, read in chunks (never mapped: a file rewritten
// while mapped would end the process with SIGBUS) and never held whole in memory. Any normal
// thread.
#include <filesystem>
#include <optional>
#include <string>

namespace FileDigest {

// 64 lower-case hexadecimal digits; none when the file cannot be opened or read.
std::optional<std::string> sha256Hex(const std::filesystem::path& path);

}  // namespace FileDigest
