#pragma once
// LayoutFNV: the 64-bit FNV-1a accumulator that fingerprints render plans and rendered lanes.
// Bytes fold as hash = (hash ^ b) * 0x100000001b3 (mod 2^64) from the offset basis
// 0xcbf29ce484222325; words fold least significant byte first, so the hash does not depend on
// the host's byte order. `count` is the caller's tally of folded fields: the folds never change
// it themselves. A plain value; no allocation; any thread (one accumulator per thread).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct LayoutFNV {
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr uint64_t kPrime = 0x100000001b3ull;

  uint64_t hash = kOffsetBasis;
  int count = 0;

  void byte(uint8_t b) { hash = (hash ^ b) * kPrime; }
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) byte(p[i]);
  }
  void u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) byte(uint8_t(x >> (8 * i)));
  }
  void u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) byte(uint8_t(x >> (8 * i)));
  }

  // Value folds.
  void boolean(bool v) { byte(v ? 1 : 0); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void integer(int64_t v) { u64(uint64_t(v)); }
  // UTF-8 byte count as u64, then the bytes.
  void text(std::string_view v) {
    u64(uint64_t(v.size()));
    bytes(v.data(), v.size());
  }
  // Absent: one byte 0. Present: one byte 1, then the value's own fold.
  template <typename T, typename Fold>
  void optional(const std::optional<T>& v, Fold fold) {
    if (!v) {
      byte(0);
      return;
    }
    byte(1);
    fold(*this, *v);
  }
  // The golden lane fingerprint: each sample's 32-bit pattern in order.
  void samples(const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) f32(x[i]);
  }
};
