#pragma once
// The three primitives of the node handshake and its sealed records, from libcrypto: X25519
// (RFC 7748), ChaCha20-Poly1305 (RFC 8439, 96-bit nonce) and SHA-256. Nothing here is hand-made
// cryptography; these wrap OpenSSL's EVP interface, which allocates, so they run on normal threads
// (the handshakes), never on a real-time one. Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace NoiseCrypto {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTagBytes = 16;
using Key = std::array<uint8_t, kKeyBytes>;

// An X25519 key pair.
struct KeyPair {
  Key privateKey{};
  Key publicKey{};
};
// A new key pair from the kernel's generator; none when it or libcrypto failed.
std::optional<KeyPair> generate();
// The pair of a private key; none when libcrypto refuses it.
std::optional<KeyPair> fromPrivate(const Key& privateKey);
// X25519(privateKey, publicKey); none when libcrypto fails or the result is all zero (a
// low-order public key), so a peer cannot force a known shared secret.
std::optional<Key> dh(const Key& privateKey, const Key& publicKey);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 | little-endian counter (the Noise form).
// seal writes plain.size() + kTagBytes bytes to out (out may be plain's own storage); open writes
// sealed.size() - kTagBytes bytes and fails on a bad tag (nothing written is to be used then).
bool seal(const Key& key, uint64_t counter, std::span<const uint8_t> ad, std::span<const uint8_t> plain,
          std::span<uint8_t> out);
bool open(const Key& key, uint64_t counter, std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
          std::span<uint8_t> out);

// Overwrites secret bytes so that no optimisation leaves them behind (OPENSSL_cleanse).
void wipe(void* bytes, std::size_t size);
template <typename T>
void wipe(T& value) {
  wipe(&value, sizeof value);
}

}  // namespace NoiseCrypto
