#pragma once
// HKDF-SHA256 (RFC 5869): extract with salt (none: HKDF's zero salt), expand with info (at most
// 256 bytes) into out. Over HmacSha256 (OpenSSL's SHA-256): allocation-free, no global state.
// False when out is empty or longer than HKDF can give (255 × 32 bytes), or info is too long.
#include <cstdint>
#include <span>

bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out);
