#pragma once
// HKDF-SHA256 (RFC 5869) over OpenSSL's EVP interface: extract with salt, expand with info into
// out. Allocates inside OpenSSL: normal threads only (the real-time threads are handed keys
// made with it). False when OpenSSL fails or out is longer than HKDF can give (255 × 32 bytes).
#include <cstdint>
#include <span>

bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out);
