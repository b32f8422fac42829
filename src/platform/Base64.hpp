#pragma once
// Standard base64 (RFC 4648, with padding). Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Base64 {
std::string encode(const uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<uint8_t>& data) { return encode(data.data(), data.size()); }
// None when text is not valid base64.
std::optional<std::vector<uint8_t>> decode(std::string_view text);
}  // namespace Base64
